// Random identifiers.
#pragma once

#include <string>

namespace brivane::core {

// A random version-4 UUID in its canonical text form (36 characters, lower
// case), from the kernel's random source; OsError when that cannot be read.
std::string uuid4();

}  // namespace brivane::core
