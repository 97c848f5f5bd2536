#pragma once

namespace ad {

/// Makes the C allocator keep freed memory for reuse instead of handing it
/// back to the system. A run allocates and frees bodies and documents of a
/// few KB to tens of MB all the time; by default every block above 128 KB is
/// a fresh mapping whose pages fault in one by one on first touch, which on
/// virtual machines costs more than decompressing into them. After the
/// call, blocks up to 32 MiB come from the heap and stay mapped once
/// touched; larger ones are still mapped per use. Peak memory is unchanged:
/// only memory that was once in use is kept. Call once at start-up, before
/// other threads run.
void keep_freed_memory();

}  // namespace ad
