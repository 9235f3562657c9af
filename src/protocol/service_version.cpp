#include "protocol/constants.h"

namespace terminal_collector {

// The build passes the project's version (CMakeLists.txt), the one place it is written.
const char* const kServiceVersion = TALLOWGATE_VERSION_TEXT;

}  // namespace terminal_collector
