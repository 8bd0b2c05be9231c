// The options of every session eftp_create makes. libkiv_vs takes the system's own; its test
// variant (built with the tests, never installed) shortens the waits from KIV_TEST_WAITS.
#pragma once

#include "cashdesk/session/session.h"

tVeltaSOptions CashDeskOptions();
