// The data source's one export.
#include "data_source.h"

namespace {

// Never destroyed: closing at unload would free the library from inside the
// loader. An application closes the source before it unloads it.
DataSource& Source() {
    static DataSource* source = new DataSource;
    return *source;
}

}  // namespace

extern "C" TW_UINT16 WINAPI DS_Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                                     TW_MEMREF data) {
    return Source().Entry(origin, group, dat, msg, data);
}
