/*
 * The installed library's session options: the system's defaults, unchanged.
 */
#include "cashdesk/kiv_vs/options.h"

tVeltaSOptions CashDeskOptions() { return VeltaSMan::DefaultOptions(); }
