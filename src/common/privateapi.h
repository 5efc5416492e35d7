// What libyarrowby exports below its C interface: the message area's C++
// classes and functions, for the programs of this source tree only (the
// Tolvane process, the tests and benchmarks; the window carries the objects
// in itself). The library is built with hidden visibility; a declaration
// marked with this is exported under the version node YARROWBY_PRIVATE,
// which is no part of the stable interface and may change with every build
// (see docs/messaging.md).
#pragma once

#define YARROWBY_PRIVATE_API __attribute__((visibility("default")))
