// kiv_vm: the proxy program. One process serves one cash-desk session (see veltam.h).
#include "proxy/app/veltam.h"

int main(int argc, char** argv) { return VeltaMMain(argc, argv); }
