// A scripted update installer for the launcher's own tests (installer_test.cc tests the real
// one).
#pragma once

#include <atomic>

struct FakeInstaller {
  std::atomic<int> packages{0};      // FindUpdate answers 1 while this is above 0
  std::atomic<int> others_held{0};   // what GetNumCId answers
  std::atomic<int> find_calls{0};
  std::atomic<int> unpack_calls{0};
  std::atomic<bool> updt_held_in_find{false};  // updtlock.lck was held when FindUpdate ran

  // No package, no other terminal, nothing counted: every test that launches starts here, so
  // that what one test scripted never reaches the next.
  void Reset() {
    packages = 0;
    others_held = 0;
    find_calls = 0;
    unpack_calls = 0;
    updt_held_in_find = false;
  }
};

extern FakeInstaller g_fake_installer;
