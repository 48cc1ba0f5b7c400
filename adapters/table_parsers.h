// Internal entry of the quantization-table file parser: the table
// installation step is a parameter, so the parser can be exercised apart
// from the compressor's own table call.
#ifndef TESSERA_ADAPTERS_TABLE_PARSERS_H
#define TESSERA_ADAPTERS_TABLE_PARSERS_H

#include "tessera/adapters.h"

namespace tessera {

using quant_table_installer = void (*)(jpeg_compressor *compressor, int slot,
                                       const uint32_t *basic_table, int scale_factor,
                                       jbool force_baseline);

jbool read_quant_tables_with(jpeg_compressor *compressor, const char *file_name,
                             int scale_factor, jbool force_baseline,
                             quant_table_installer install);

}  // namespace tessera

#endif  // TESSERA_ADAPTERS_TABLE_PARSERS_H
