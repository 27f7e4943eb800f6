/* unpack: the kernel stream's header fields and its one-call LZMA decode */
#ifndef QV_LOADER_UNPACK_H
#define QV_LOADER_UNPACK_H
#include <stdint.h>

#define UNPACK_HEADER_SIZE 13
#define UNPACK_PROPS_LIMIT 225 /* 9 * 5 * 5 */

enum unpack_result {
	UNPACK_OK = 0,
	UNPACK_DATA_ERROR = 1,
};

#ifdef __cplusplus
extern "C" {
#endif
/* Splits the properties byte; returns -1 for 225 and above. */
int unpack_props(uint32_t props, uint32_t *lc, uint32_t *lp, uint32_t *pb);
/* Bytes of the probability array for lc and lp (32-bit entries). */
uint32_t unpack_probs_size(uint32_t lc, uint32_t lp);
/* Decodes exactly size bytes into dest, which doubles as the dictionary.
 * props5 is the properties byte and the dictionary size of the header,
 * src/srclen the range-coded data behind it. probs must hold
 * unpack_probs_size() bytes. A stream that ends (or runs out) before size
 * bytes is a data error. *consumed gets the input bytes taken. */
int unpack_kernel(uint8_t *dest, uint32_t size, const uint8_t *src, uint32_t srclen,
		  const uint8_t props5[5], void *probs, uint32_t *consumed);
#ifdef __cplusplus
}
#endif
#endif
