/*
 * Derives a rotated log's name by putting a "2" into the file name near its end, leaving any
 * directory part as it is.
 */
#include "log/rotation.h"

namespace kiv_log {

std::string RotationName(const std::string& name) {
  const size_t base = name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1;
  const size_t len = name.size() - base;
  if (len == 0) return std::string();
  std::string rotated = name;
  if (len >= 5 && name[name.size() - 5] != '2') {
    rotated[name.size() - 5] = '2';
  } else {
    // A file name shorter than four characters gets its "2" in front: dir/abc -> dir/2abc.
    rotated.insert(len >= 4 ? name.size() - 4 : base, 1, '2');
  }
  return rotated;
}

}  // namespace kiv_log
