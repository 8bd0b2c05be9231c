/*
 * Scripted FindUpdate, GetNumCId and Unpack for the launcher's tests: each takes its answers from
 * g_fake_installer and counts its calls there.
 */
#include "cashdesk/launcher/fake_installer.h"

#include "cashdesk/launcher/installer.h"
#include "units/files/flock.h"

FakeInstaller g_fake_installer;

int FindUpdate(ptVeltaSGlData poVSGD) {
  ++g_fake_installer.find_calls;
  g_fake_installer.updt_held_in_find = isflock(poVSGD->oUpdtLck.c_str());
  poVSGD->fUpdImp = true;
  poVSGD->fUpdPck = g_fake_installer.packages > 0;
  return poVSGD->fUpdPck ? 1 : 0;
}

int GetNumCId(ptVeltaSGlData, bool) { return g_fake_installer.others_held; }

int Unpack(ptVeltaSGlData poVSGD) {
  ++g_fake_installer.unpack_calls;
  --g_fake_installer.packages;
  // Lets the update lock go before answering 3, so no lock is still held when it returns.
  remflock(poVSGD->oUpdtLck.c_str());
  return 3;
}
