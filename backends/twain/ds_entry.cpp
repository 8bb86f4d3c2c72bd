// The data source's one export.
#include "data_source.h"

namespace {

DataSource& Source() {
    static DataSource source;
    return source;
}

}  // namespace

extern "C" TW_UINT16 WINAPI DS_Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                                     TW_MEMREF data) {
    try {
        return Source().Entry(origin, group, dat, msg, data);
    } catch (...) {
        return TWRC_FAILURE;
    }
}
