// Open descriptors of the calling process; lets a child check what it inherited.
#pragma once

#include <vector>

namespace varnix::platform {

// The open descriptor numbers of the calling process, ascending (the listing's own one excluded).
std::vector<int> ListOpenDescriptors();

}  // namespace varnix::platform
