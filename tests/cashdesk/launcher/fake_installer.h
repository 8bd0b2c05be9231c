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
};

extern FakeInstaller g_fake_installer;
