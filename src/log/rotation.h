// Where the cash-desk library's log goes when it has grown past its size limit.
#pragma once

#include <string>

namespace kiv_log {

// The name with the fifth character from the end of its file name replaced by "2"; when that
// character is "2" already, or the file name is shorter than five characters, a "2" is put
// in before the last four characters instead (kiv_comm.log -> kiv_com2.log, kiv_com2.log ->
// kiv_com22.log, a.lg -> 2a.lg), so the rotation name always differs from the log's. "" for
// a name that ends in "/".
std::string RotationName(const std::string& name);

}  // namespace kiv_log
