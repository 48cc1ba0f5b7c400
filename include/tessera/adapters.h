/*
 * Tessera JPEG codec: image-file adapters (readers and writers of
 * uncompressed image files, colour-map files, table and option parsers).
 */
#ifndef TESSERA_ADAPTERS_H
#define TESSERA_ADAPTERS_H

#include "tessera/jpeg.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_ADAPTERS_H */
