// Settings from the environment or from the library's configuration files.
#include "platform/config_files.h"
#include "platform/platform.h"

std::string Platform_Setting(const char* variable, const char* key) {
    return trqconfig::Lookup(variable, key).value;
}
