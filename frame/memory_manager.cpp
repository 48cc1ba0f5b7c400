// The memory manager: two pools of small and large objects, sample and block
// arrays built in chunks, and virtual arrays that spill to a temporary file
// when the memory budget is smaller than the image.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "frame/internal.h"

using namespace tessera;

namespace {

constexpr size_t REQUEST_LIMIT = 1000000000;
constexpr size_t ALLOC_ALIGNMENT = 8;
constexpr size_t FIRST_BLOCK_SLOP[2] = {1600, 16000};
constexpr size_t EXTRA_BLOCK_SLOP[2] = {0, 5000};
constexpr size_t SLOP_FLOOR = 50;
constexpr uint32_t ALL_IN_MEMORY = 1000000000;

struct pool_block_header {
  pool_block_header *next;
  size_t used;
  size_t remaining;
};
static_assert(sizeof(pool_block_header) % ALLOC_ALIGNMENT == 0,
              "objects after the header stay 8-byte aligned");

constexpr size_t HEADER = sizeof(pool_block_header);
constexpr size_t MAX_OBJECT = REQUEST_LIMIT - HEADER;

}  // namespace

// One shape for both kinds of virtual array; only the row type differs.
template <typename Buffer>
struct virt_array_fields {
  Buffer buffer;
  uint32_t total_rows;
  uint32_t row_width;
  uint32_t access_limit;
  uint32_t rows_in_memory;
  uint32_t chunk_rows;
  uint32_t first_row_in_memory;
  // With a backing store, the rows of the window that hold current data:
  // a window is filled only as far as accesses reach into it, so touching
  // one row of a spilled array costs that row, not the whole window.
  uint32_t loaded_first, loaded_end;
  uint32_t first_undefined_row;
  jbool zero_fill;
  jbool dirty;
  jbool store_open;
  jpeg_backing_store store;
  int64_t store_extent;  // bytes the backing store holds: nothing is read past them
  // Block arrays with a DC plane (split_block_array_dc) once spilled: the
  // store holds the blocks, then every block's DC coefficient on its own,
  // which is the current one. The loaded rows hold only current DC values
  // while `dc_only_window` is set; `blocks_stored` says per row whether its
  // blocks were ever written to the store (until then they are zeros).
  jbool dc_plane;
  jbool dc_only_window;
  uint8_t *blocks_stored;
  coef *dc_staging;  // DC values of rows_in_memory rows
};

struct jpeg_virt_sample_array : virt_array_fields<sample_array> {
  jpeg_virt_sample_array *next;
};
struct jpeg_virt_block_array : virt_array_fields<block_array> {
  jpeg_virt_block_array *next;
};

namespace {

struct memory_manager_impl {
  jpeg_memory_manager pub;
  pool_block_header *small_pool_blocks[2];
  pool_block_header *large_pool_blocks[2];
  jpeg_virt_sample_array *virtual_sample_arrays;
  jpeg_virt_block_array *virtual_block_arrays;
  int64_t total_allocated;
  uint32_t last_chunk_rows;
  record_extras extras;  // lives as long as the record
  int64_t store_bytes_read;     // through backing stores, by this record's calls
  int64_t store_bytes_written;
};

memory_manager_impl *impl_of(jpeg_common *common) {
  return reinterpret_cast<memory_manager_impl *>(common->memory);
}

size_t round_up_alignment(size_t size) {
  return (size + ALLOC_ALIGNMENT - 1) & ~(ALLOC_ALIGNMENT - 1);
}

void check_pool(jpeg_common *common, int pool) {
  if (pool < POOL_PERMANENT || pool > POOL_IMAGE) fail(common, MSG_BAD_POOL_ID, pool);
}

void *allocate_small(jpeg_common *common, int pool, size_t size) {
  memory_manager_impl *mem = impl_of(common);
  if (size > MAX_OBJECT) fail(common, MSG_OUT_OF_MEMORY, 1);
  size = round_up_alignment(size);
  check_pool(common, pool);

  pool_block_header *prev = nullptr;
  pool_block_header *block = mem->small_pool_blocks[pool];
  while (block != nullptr && block->remaining < size) {
    prev = block;
    block = block->next;
  }
  if (block == nullptr) {
    size_t slop = prev == nullptr ? FIRST_BLOCK_SLOP[pool] : EXTRA_BLOCK_SLOP[pool];
    if (slop > REQUEST_LIMIT - HEADER - size) slop = REQUEST_LIMIT - HEADER - size;
    for (;;) {
      block = static_cast<pool_block_header *>(jpeg_get_small(common, HEADER + size + slop));
      if (block != nullptr) break;
      slop /= 2;
      if (slop < SLOP_FLOOR) fail(common, MSG_OUT_OF_MEMORY, 2);
    }
    mem->total_allocated += static_cast<int64_t>(HEADER + size + slop);
    block->next = nullptr;
    block->used = 0;
    block->remaining = size + slop;
    if (prev == nullptr)
      mem->small_pool_blocks[pool] = block;
    else
      prev->next = block;
  }
  char *object = reinterpret_cast<char *>(block) + HEADER + block->used;
  block->used += size;
  block->remaining -= size;
  return object;
}

void *allocate_large(jpeg_common *common, int pool, size_t size) {
  memory_manager_impl *mem = impl_of(common);
  if (size > MAX_OBJECT) fail(common, MSG_OUT_OF_MEMORY, 3);
  size = round_up_alignment(size);
  check_pool(common, pool);
  auto *block = static_cast<pool_block_header *>(jpeg_get_large(common, HEADER + size));
  if (block == nullptr) fail(common, MSG_OUT_OF_MEMORY, 4);
  mem->total_allocated += static_cast<int64_t>(HEADER + size);
  block->next = mem->large_pool_blocks[pool];
  block->used = size;
  block->remaining = 0;
  mem->large_pool_blocks[pool] = block;
  return reinterpret_cast<char *>(block) + HEADER;
}

// Rows of one array share a few large chunks: one row-pointer array plus one
// chunk per group of rows, never one allocation per row.
template <typename Row>
Row *alloc_rows(jpeg_common *common, int pool, size_t row_bytes, uint32_t rows) {
  memory_manager_impl *mem = impl_of(common);
  if (row_bytes == 0) fail(common, MSG_EMPTY_IMAGE);
  size_t chunk_rows = MAX_OBJECT / row_bytes;
  if (chunk_rows == 0) fail(common, MSG_WIDTH_OVERFLOW);
  if (chunk_rows > rows) chunk_rows = rows;
  mem->last_chunk_rows = static_cast<uint32_t>(chunk_rows);

  Row *result = alloc_small<Row>(common, pool, rows);
  uint32_t row = 0;
  while (row < rows) {
    size_t count = chunk_rows < rows - row ? chunk_rows : rows - row;
    char *chunk = static_cast<char *>(allocate_large(common, pool, count * row_bytes));
    for (size_t i = 0; i < count; i++) {
      result[row++] = reinterpret_cast<Row>(chunk);
      chunk += row_bytes;
    }
  }
  return result;
}

sample_array alloc_sample_array(jpeg_common *common, int pool, uint32_t samples_per_row,
                                uint32_t rows) {
  return alloc_rows<sample_row>(common, pool, size_t{samples_per_row} * sizeof(sample),
                                rows);
}

block_array alloc_block_array(jpeg_common *common, int pool, uint32_t blocks_per_row,
                              uint32_t rows) {
  return alloc_rows<block_row>(common, pool, size_t{blocks_per_row} * sizeof(coef_block),
                               rows);
}

template <typename Array>
Array *request_virtual(jpeg_common *common, int pool, jbool pre_zero, uint32_t width,
                       uint32_t rows, uint32_t access_limit) {
  if (pool != POOL_IMAGE) fail(common, MSG_BAD_POOL_ID, pool);
  if (width == 0 || rows == 0 || access_limit == 0) fail(common, MSG_EMPTY_IMAGE);
  Array *array = alloc_small<Array>(common, pool);
  std::memset(array, 0, sizeof(Array));
  array->buffer = nullptr;
  array->total_rows = rows;
  array->row_width = width;
  array->access_limit = access_limit;
  array->zero_fill = pre_zero;
  array->store_open = 0;
  return array;
}

virt_sample_array request_virtual_sample_array(jpeg_common *common, int pool, jbool pre_zero,
                                               uint32_t samples_per_row, uint32_t rows,
                                               uint32_t access_limit) {
  memory_manager_impl *mem = impl_of(common);
  auto *array = request_virtual<jpeg_virt_sample_array>(common, pool, pre_zero,
                                                        samples_per_row, rows, access_limit);
  array->next = mem->virtual_sample_arrays;
  mem->virtual_sample_arrays = array;
  return array;
}

virt_block_array request_virtual_block_array(jpeg_common *common, int pool, jbool pre_zero,
                                             uint32_t blocks_per_row, uint32_t rows,
                                             uint32_t access_limit) {
  memory_manager_impl *mem = impl_of(common);
  auto *array = request_virtual<jpeg_virt_block_array>(common, pool, pre_zero,
                                                       blocks_per_row, rows, access_limit);
  array->next = mem->virtual_block_arrays;
  mem->virtual_block_arrays = array;
  return array;
}

constexpr int64_t row_bytes(const jpeg_virt_sample_array *a) {
  return int64_t{a->row_width} * int64_t{sizeof(sample)};
}
constexpr int64_t row_bytes(const jpeg_virt_block_array *a) {
  return int64_t{a->row_width} * int64_t{sizeof(coef_block)};
}

// Sums are 64-bit: an image of a few gigabytes must not wrap them.
template <typename Array>
void add_space(Array *list, int64_t *per_min_height, int64_t *maximum) {
  for (Array *a = list; a != nullptr; a = a->next) {
    if (a->buffer != nullptr) continue;
    *per_min_height += int64_t{a->access_limit} * row_bytes(a);
    *maximum += int64_t{a->total_rows} * row_bytes(a);
    // A DC plane's staging row, should the array spill.
    if constexpr (std::is_same_v<Array, jpeg_virt_block_array>)
      if (a->dc_plane) *per_min_height += int64_t{a->access_limit} * a->row_width * int64_t{sizeof(coef)};
  }
}

// The store offset of a block's DC value in an array's DC plane.
int64_t dc_offset(const jpeg_virt_block_array *a, uint64_t row, uint64_t column) {
  return int64_t{a->total_rows} * row_bytes(a) +
         static_cast<int64_t>((row * a->row_width + column) * sizeof(coef));
}

void store_write(jpeg_common *common, jpeg_virt_block_array *a, void *data, int64_t offset,
                 int64_t bytes);

template <typename Array>
void realize_list(jpeg_common *common, Array *list, int64_t allowed_min_heights) {
  memory_manager_impl *mem = impl_of(common);
  for (Array *a = list; a != nullptr; a = a->next) {
    if (a->buffer != nullptr) continue;
    int64_t min_heights = (int64_t{a->total_rows} - 1) / a->access_limit + 1;
    if (min_heights <= allowed_min_heights) {
      a->rows_in_memory = a->total_rows;
    } else {
      a->rows_in_memory = static_cast<uint32_t>(allowed_min_heights * a->access_limit);
      jpeg_open_backing_store(common, &a->store, int64_t{a->total_rows} * row_bytes(a));
      a->store_open = 1;
    }
    if constexpr (std::is_same_v<Array, jpeg_virt_sample_array>)
      a->buffer = alloc_sample_array(common, POOL_IMAGE, a->row_width, a->rows_in_memory);
    else
      a->buffer = alloc_block_array(common, POOL_IMAGE, a->row_width, a->rows_in_memory);
    a->chunk_rows = mem->last_chunk_rows;
    if constexpr (std::is_same_v<Array, jpeg_virt_block_array>) {
      a->dc_only_window = 0;
      if (!a->store_open) {
        a->dc_plane = 0;
      } else if (a->dc_plane) {
        a->dc_staging = static_cast<coef *>(
            allocate_large(common, POOL_IMAGE, size_t{a->rows_in_memory} * a->row_width * sizeof(coef)));
        a->blocks_stored = static_cast<uint8_t *>(allocate_large(common, POOL_IMAGE, a->total_rows));
        std::memset(a->blocks_stored, 0, a->total_rows);
        // The store reaches the end of the plane from the start, so that
        // any part of it may be read: parts never written read as zeros.
        coef zero = 0;
        store_write(common, a, &zero, dc_offset(a, a->total_rows, 0) - int64_t{sizeof zero},
                    int64_t{sizeof zero});
      }
    }
    a->first_row_in_memory = 0;
    a->loaded_first = a->loaded_end = 0;
    a->first_undefined_row = 0;
    a->dirty = 0;
  }
}

void realize_virtual_arrays(jpeg_common *common) {
  memory_manager_impl *mem = impl_of(common);
  int64_t per_min_height = 0;
  int64_t maximum = 0;
  add_space(mem->virtual_sample_arrays, &per_min_height, &maximum);
  add_space(mem->virtual_block_arrays, &per_min_height, &maximum);
  if (per_min_height <= 0) return;

  int64_t available =
      jpeg_mem_available(common, per_min_height, maximum, mem->total_allocated);
  int64_t allowed;
  // The budget field saturates at 2 GiB: a budget that large means no
  // limit, rather than a cap that silently spills a larger image.
  if (mem->pub.memory_budget == INT32_MAX || available >= maximum) {
    allowed = ALL_IN_MEMORY;
  } else {
    allowed = available / per_min_height;
    if (allowed <= 0) allowed = 1;
  }
  realize_list(common, mem->virtual_sample_arrays, allowed);
  realize_list(common, mem->virtual_block_arrays, allowed);
}

// Moves rows [from, to) of the window to or from the backing store as
// whole rows, chunk by chunk.
template <typename Array>
void transfer_rows(jpeg_common *common, Array *a, bool writing, uint32_t from, uint32_t to) {
  int64_t bytes_per_row = row_bytes(a);
  uint32_t row = from;
  while (row < to) {
    uint32_t i = row - a->first_row_in_memory;  // buffer row
    uint32_t rows = a->chunk_rows - i % a->chunk_rows;  // to the end of its chunk
    if (rows > to - row) rows = to - row;
    int64_t offset = int64_t{row} * bytes_per_row;
    int64_t bytes = int64_t{rows} * bytes_per_row;
    if (writing) {
      a->store.write_data(common, &a->store, a->buffer[i], offset, bytes);
      impl_of(common)->store_bytes_written += bytes;
      if (offset + bytes > a->store_extent) a->store_extent = offset + bytes;
    } else {
      a->store.read_data(common, &a->store, a->buffer[i], offset, bytes);
      impl_of(common)->store_bytes_read += bytes;
    }
    row += rows;
  }
}

void store_write(jpeg_common *common, jpeg_virt_block_array *a, void *data, int64_t offset,
                 int64_t bytes) {
  a->store.write_data(common, &a->store, data, offset, bytes);
  impl_of(common)->store_bytes_written += bytes;
  if (offset + bytes > a->store_extent) a->store_extent = offset + bytes;
}

// Moves the DC values of window rows [from, to) to or from the DC plane,
// through the staging rows.
void transfer_dc(jpeg_common *common, jpeg_virt_block_array *a, bool writing, uint32_t from,
                 uint32_t to) {
  size_t width = a->row_width;
  coef *staging = a->dc_staging;
  int64_t offset = dc_offset(a, from, 0);
  int64_t bytes = int64_t{to - from} * static_cast<int64_t>(width * sizeof(coef));
  if (writing) {
    for (uint32_t row = from; row < to; row++) {
      block_row blocks = a->buffer[row - a->first_row_in_memory];
      coef *values = staging + size_t{row - from} * width;
      for (size_t c = 0; c < width; c++) values[c] = blocks[c][0];
    }
    store_write(common, a, staging, offset, bytes);
  } else {
    a->store.read_data(common, &a->store, staging, offset, bytes);
    impl_of(common)->store_bytes_read += bytes;
    for (uint32_t row = from; row < to; row++) {
      block_row blocks = a->buffer[row - a->first_row_in_memory];
      const coef *values = staging + size_t{row - from} * width;
      for (size_t c = 0; c < width; c++) blocks[c][0] = values[c];
    }
  }
}

// The same for an array with a DC plane: whole blocks unless the window
// holds DC values only, and the DC values always.
void transfer_split(jpeg_common *common, jpeg_virt_block_array *a, bool writing, uint32_t from,
                    uint32_t to) {
  if (!a->dc_only_window) {
    if (writing) {
      transfer_rows(common, a, true, from, to);
      std::memset(a->blocks_stored + from, 1, to - from);
    } else {
      uint32_t row = from;
      while (row < to) {
        uint8_t stored = a->blocks_stored[row];
        uint32_t end = row + 1;
        while (end < to && a->blocks_stored[end] == stored) end++;
        if (stored) {
          transfer_rows(common, a, false, row, end);
        } else {
          for (uint32_t r = row; r < end; r++)
            std::memset(a->buffer[r - a->first_row_in_memory], 0, static_cast<size_t>(row_bytes(a)));
        }
        row = end;
      }
    }
  }
  transfer_dc(common, a, writing, from, to);
}

// Moves rows [from, to) of the window, as far as they are defined, to or
// from the backing store.
template <typename Array>
void transfer(jpeg_common *common, Array *a, bool writing, uint32_t from, uint32_t to) {
  if (to > a->first_undefined_row) to = a->first_undefined_row;
  if (to > a->total_rows) to = a->total_rows;
  if (from >= to) return;
  if constexpr (std::is_same_v<Array, jpeg_virt_block_array>) {
    if (a->dc_plane) {
      transfer_split(common, a, writing, from, to);
      return;
    }
  }
  transfer_rows(common, a, writing, from, to);
}

// Whether the buffer holds a row's current data.
template <typename Array>
bool holds(const Array *a, uint64_t row) {
  if (a->store_open) return row >= a->loaded_first && row < a->loaded_end;
  return row >= a->first_row_in_memory && row < uint64_t{a->first_row_in_memory} + a->rows_in_memory;
}

// Zeroes the DC values of window rows [from, to) where the window holds
// nothing else current (the rest is never written back); false, touching
// nothing, anywhere else.
template <typename Array>
bool zero_dc_values(Array *a, uint64_t from, uint64_t to) {
  if constexpr (std::is_same_v<Array, jpeg_virt_block_array>) {
    if (a->dc_plane && a->dc_only_window) {
      for (uint64_t row = from; row < to; row++) {
        block_row blocks = a->buffer[row - a->first_row_in_memory];
        for (uint32_t c = 0; c < a->row_width; c++) blocks[c][0] = 0;
      }
      return true;
    }
  }
  return false;
}

// Works on the handle alone: a compressor may read a decompressor's arrays
// through its own manager, so no state of the manager is consulted here.
template <typename Array>
auto access_virtual(jpeg_common *common, Array *a, uint32_t first, uint32_t count,
                    jbool writable, bool dc_only = false) -> decltype(a->buffer) {
  uint64_t end = uint64_t{first} + count;
  if (end > a->total_rows || count > a->access_limit || a->buffer == nullptr)
    fail(common, MSG_BAD_VIRTUAL_ACCESS);

  if (first < a->first_row_in_memory ||
      end > uint64_t{a->first_row_in_memory} + a->rows_in_memory) {
    if (!a->store_open) fail(common, MSG_VIRTUAL_BUG);
    if (a->dirty) {
      transfer(common, a, true, a->loaded_first, a->loaded_end);
      a->dirty = 0;
    }
    if (first > a->first_row_in_memory) {
      a->first_row_in_memory = first;
    } else {
      int64_t start = static_cast<int64_t>(end) - a->rows_in_memory;
      a->first_row_in_memory = start < 0 ? 0 : static_cast<uint32_t>(start);
    }
    a->loaded_first = a->loaded_end = first;
  }
  if constexpr (std::is_same_v<Array, jpeg_virt_block_array>) {
    if (a->dc_plane) {
      // Rows loaded for DC values only cannot serve whole blocks: settle
      // them and load again. Whole blocks serve either access.
      if (!dc_only && a->dc_only_window && a->loaded_first != a->loaded_end) {
        if (a->dirty) {
          transfer(common, a, true, a->loaded_first, a->loaded_end);
          a->dirty = 0;
        }
        a->loaded_first = a->loaded_end = first;
      }
      if (a->loaded_first == a->loaded_end) a->dc_only_window = dc_only ? 1 : 0;
    }
  }
  if (a->store_open) {
    // Fill the window as far as this access reaches; the loaded rows stay
    // one run.
    uint32_t last = static_cast<uint32_t>(end);
    if (a->loaded_first == a->loaded_end) {
      transfer(common, a, false, first, last);
      a->loaded_first = first;
      a->loaded_end = last;
    } else {
      if (first < a->loaded_first) {
        transfer(common, a, false, first, a->loaded_first);
        a->loaded_first = first;
      }
      if (last > a->loaded_end) {
        transfer(common, a, false, a->loaded_end, last);
        a->loaded_end = last;
      }
    }
  }

  if (a->first_undefined_row < end) {
    uint32_t undefined_start;
    if (a->first_undefined_row < first) {
      if (writable) fail(common, MSG_BAD_VIRTUAL_ACCESS);
      undefined_start = first;
    } else {
      undefined_start = a->first_undefined_row;
    }
    if (writable) a->first_undefined_row = static_cast<uint32_t>(end);
    if (a->zero_fill) {
      if (!zero_dc_values(a, undefined_start, end)) {
        size_t bytes = static_cast<size_t>(row_bytes(a));
        for (uint64_t row = undefined_start; row < end; row++)
          std::memset(a->buffer[row - a->first_row_in_memory], 0, bytes);
      }
    } else if (!writable) {
      fail(common, MSG_BAD_VIRTUAL_ACCESS);
    }
  }
  if (writable) a->dirty = 1;
  return a->buffer + (first - a->first_row_in_memory);
}

// Moves `count` bytes between one array row's stored copy and memory.
template <typename Array>
void store_io(jpeg_common *common, Array *a, uint64_t row, uint64_t byte_in_row, void *data,
              size_t count, bool writing) {
  int64_t offset = static_cast<int64_t>(row) * row_bytes(a) + static_cast<int64_t>(byte_in_row);
  int64_t bytes = static_cast<int64_t>(count);
  if (writing) {
    a->store.write_data(common, &a->store, data, offset, bytes);
    impl_of(common)->store_bytes_written += bytes;
    if (offset + bytes > a->store_extent) a->store_extent = offset + bytes;
  } else {
    a->store.read_data(common, &a->store, data, offset, bytes);
    impl_of(common)->store_bytes_read += bytes;
  }
}

// Moves the DC values of `columns` blocks of one row between the DC plane
// and `blocks`.
void dc_values_io(jpeg_common *common, jpeg_virt_block_array *a, uint64_t row,
                  uint32_t first_column, uint32_t columns, coef_block *blocks, bool writing) {
  constexpr uint32_t CHUNK = 256;
  coef values[CHUNK];
  for (uint32_t done = 0; done < columns;) {
    uint32_t n = columns - done < CHUNK ? columns - done : CHUNK;
    int64_t offset = dc_offset(a, row, uint64_t{first_column} + done);
    int64_t bytes = int64_t{n} * int64_t{sizeof(coef)};
    if (writing) {
      for (uint32_t i = 0; i < n; i++) values[i] = blocks[done + i][0];
      store_write(common, a, values, offset, bytes);
    } else {
      a->store.read_data(common, &a->store, values, offset, bytes);
      impl_of(common)->store_bytes_read += bytes;
      for (uint32_t i = 0; i < n; i++) blocks[done + i][0] = values[i];
    }
    done += n;
  }
}

}  // namespace

namespace tessera {

void copy_block_rectangle(jpeg_common *common, virt_block_array a, uint32_t first_row,
                          uint32_t rows, uint32_t first_column, uint32_t columns,
                          coef_block *buffer, size_t stride, bool to_array) {
  uint64_t end_row = uint64_t{first_row} + rows;
  if (end_row > a->total_rows || uint64_t{first_column} + columns > a->row_width ||
      a->buffer == nullptr)
    fail(common, MSG_BAD_VIRTUAL_ACCESS);
  if (rows == 0 || columns == 0) return;
  const size_t bytes = size_t{columns} * sizeof(coef_block);
  // Rows loaded for their DC values only go back to the store first: the
  // store then has every row that the window does not hold in full.
  if (a->dc_plane && a->dc_only_window && a->loaded_first != a->loaded_end) {
    if (a->dirty) {
      transfer(common, a, true, a->loaded_first, a->loaded_end);
      a->dirty = 0;
    }
    a->loaded_first = a->loaded_end = a->first_row_in_memory;
  }
  bool touched_window = false;
  uint64_t stored_rows_end = 0;  // past the last row written to the store
  for (uint64_t row = first_row; row < end_row; row++) {
    coef_block *outside = buffer + (row - first_row) * stride;
    const bool in_window = holds(a, row);
    coef_block *inside =
        in_window ? a->buffer[row - a->first_row_in_memory] + first_column : nullptr;
    if (to_array) {
      if (in_window) {
        std::memcpy(inside, outside, bytes);
        touched_window = true;
      } else {
        store_io(common, a, row, uint64_t{first_column} * sizeof(coef_block), outside, bytes,
                 true);
        if (a->dc_plane) {
          a->blocks_stored[row] = 1;
          dc_values_io(common, a, row, first_column, columns, outside, true);
        }
        stored_rows_end = row + 1;
      }
    } else if (row >= a->first_undefined_row) {
      if (!a->zero_fill) fail(common, MSG_BAD_VIRTUAL_ACCESS);
      std::memset(outside, 0, bytes);
    } else if (in_window) {
      std::memcpy(outside, inside, bytes);
    } else if (!a->dc_plane) {
      store_io(common, a, row, uint64_t{first_column} * sizeof(coef_block), outside, bytes,
               false);
    } else {
      if (a->blocks_stored[row])
        store_io(common, a, row, uint64_t{first_column} * sizeof(coef_block), outside, bytes,
                 false);
      else
        std::memset(outside, 0, bytes);
      dc_values_io(common, a, row, first_column, columns, outside, false);
    }
  }
  if (to_array) {
    // Rows now count as written, and loading a window reads them whole: the
    // store must reach the end of the last one, even if its end is not
    // written yet. A zero block there does it (what lies past the old end
    // is unwritten, and the caller writes it all later).
    int64_t needed = static_cast<int64_t>(stored_rows_end) * row_bytes(a);
    if (needed > a->store_extent) {
      coef_block zero;
      std::memset(zero, 0, sizeof zero);
      int64_t offset = needed - static_cast<int64_t>(sizeof zero);
      if (offset < a->store_extent) offset = a->store_extent;
      store_io(common, a, 0, static_cast<uint64_t>(offset), zero,
               static_cast<size_t>(needed - offset), true);
    }
    if (end_row > a->first_undefined_row) a->first_undefined_row = static_cast<uint32_t>(end_row);
    if (touched_window) a->dirty = 1;
  }
}

void split_block_array_dc(jpeg_common *, virt_block_array array) {
  if (array->buffer == nullptr) array->dc_plane = 1;
}

block_array access_block_array_dc(jpeg_common *common, virt_block_array array, uint32_t first,
                                  uint32_t count, bool writable) {
  return access_virtual(common, array, first, count, writable ? 1 : 0, true);
}

}  // namespace tessera

namespace {

sample_array access_virtual_sample_array(jpeg_common *common, virt_sample_array array,
                                         uint32_t first, uint32_t count, jbool writable) {
  return access_virtual(common, array, first, count, writable);
}

block_array access_virtual_block_array(jpeg_common *common, virt_block_array array,
                                       uint32_t first, uint32_t count, jbool writable) {
  return access_virtual(common, array, first, count, writable);
}

void free_chain(jpeg_common *common, pool_block_header *block, bool large) {
  memory_manager_impl *mem = impl_of(common);
  while (block != nullptr) {
    pool_block_header *next = block->next;
    size_t size = HEADER + block->used + block->remaining;
    mem->total_allocated -= static_cast<int64_t>(size);
    if (large)
      jpeg_free_large(common, block, size);
    else
      jpeg_free_small(common, block, size);
    block = next;
  }
}

void release_pool(jpeg_common *common, int pool) {
  memory_manager_impl *mem = impl_of(common);
  check_pool(common, pool);
  if (pool == POOL_IMAGE) {
    for (jpeg_virt_sample_array *a = mem->virtual_sample_arrays; a; a = a->next)
      if (a->store_open) {
        a->store_open = 0;
        a->store.close_store(common, &a->store);
      }
    mem->virtual_sample_arrays = nullptr;
    for (jpeg_virt_block_array *a = mem->virtual_block_arrays; a; a = a->next)
      if (a->store_open) {
        a->store_open = 0;
        a->store.close_store(common, &a->store);
      }
    mem->virtual_block_arrays = nullptr;
  }
  pool_block_header *large = mem->large_pool_blocks[pool];
  mem->large_pool_blocks[pool] = nullptr;
  free_chain(common, large, true);
  pool_block_header *small = mem->small_pool_blocks[pool];
  mem->small_pool_blocks[pool] = nullptr;
  free_chain(common, small, false);
}

void destroy_all(jpeg_common *common) {
  release_pool(common, POOL_IMAGE);
  release_pool(common, POOL_PERMANENT);
  jpeg_free_small(common, common->memory, sizeof(memory_manager_impl));
  common->memory = nullptr;
  jpeg_mem_term(common);
}

// "JPEGMEM": thousands of bytes, or millions with an m or M after the
// number, billions with a g or G. Parsed and scaled in 64 bits and
// saturated (which means no limit); negative values and unreadable text
// leave the default.
bool parse_memory_budget(const char *text, int32_t *budget) {
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  const int64_t cap = int64_t{INT32_MAX};
  while (*p >= '0' && *p <= '9') {
    if (value <= cap) value = value * 10 + (*p - '0');
    p++;
  }
  if (negative) return false;
  int64_t scale = (*p == 'm' || *p == 'M')   ? 1000000
                  : (*p == 'g' || *p == 'G') ? 1000000000
                                             : 1000;
  if (value > cap / scale)
    value = cap;
  else
    value *= scale;
  *budget = static_cast<int32_t>(value);
  return true;
}

}  // namespace

extern "C" TESSERA_API void jinit_memory_mgr(jpeg_common *common) {
  common->memory = nullptr;
  int32_t budget = jpeg_mem_init(common);
  auto *mem = static_cast<memory_manager_impl *>(jpeg_get_small(common, sizeof(memory_manager_impl)));
  if (mem == nullptr) {
    jpeg_mem_term(common);
    fail(common, MSG_OUT_OF_MEMORY, 0);
  }
  std::memset(mem, 0, sizeof(*mem));
  mem->pub.allocate_small = allocate_small;
  mem->pub.allocate_large = allocate_large;
  mem->pub.alloc_sample_array = alloc_sample_array;
  mem->pub.alloc_block_array = alloc_block_array;
  mem->pub.request_virtual_sample_array = request_virtual_sample_array;
  mem->pub.request_virtual_block_array = request_virtual_block_array;
  mem->pub.realize_virtual_arrays = realize_virtual_arrays;
  mem->pub.access_virtual_sample_array = access_virtual_sample_array;
  mem->pub.access_virtual_block_array = access_virtual_block_array;
  mem->pub.release_pool = release_pool;
  mem->pub.destroy_all = destroy_all;
  mem->pub.max_alloc_chunk = static_cast<int32_t>(REQUEST_LIMIT);
  mem->pub.memory_budget = budget;
  mem->total_allocated = sizeof(memory_manager_impl);
  common->memory = &mem->pub;

  if (const char *env = std::getenv("JPEGMEM")) {
    int32_t parsed;
    if (parse_memory_budget(env, &parsed)) mem->pub.memory_budget = parsed;
  }
}

namespace tessera {
record_extras *extras_of(jpeg_common *common) { return &impl_of(common)->extras; }

// For tests and diagnostics: bytes obtained from the system and not released.
int64_t memory_total_allocated(jpeg_common *common) {
  return impl_of(common)->total_allocated;
}

void backing_store_traffic(jpeg_common *common, int64_t *bytes_read, int64_t *bytes_written) {
  *bytes_read = impl_of(common)->store_bytes_read;
  *bytes_written = impl_of(common)->store_bytes_written;
}

void virtual_block_array_shape(virt_block_array array, uint32_t *blocks_per_row,
                               uint32_t *rows, uint32_t *access_limit) {
  *blocks_per_row = array->row_width;
  *rows = array->total_rows;
  *access_limit = array->access_limit;
}
}  // namespace tessera
