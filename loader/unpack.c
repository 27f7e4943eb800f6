/* unpack: the kernel stream's header fields and its one-call LZMA decode */
#include "loader/unpack.h"
#include "LzmaDec.h"

int unpack_props(uint32_t props, uint32_t *lc, uint32_t *lp, uint32_t *pb)
{
	if (props >= UNPACK_PROPS_LIMIT)
		return -1;
	*pb = props / 45;
	*lp = props % 45 / 9;
	*lc = props % 9;
	return 0;
}

uint32_t unpack_probs_size(uint32_t lc, uint32_t lp)
{
	return (1846u + (768u << (lc + lp))) * (uint32_t)sizeof(CLzmaProb);
}

/* The decoder asks its allocator for the probability array only: hand it
 * the caller's memory and free nothing. */
struct unpack_pool {
	ISzAlloc alloc;
	void *probs;
};

static void *unpack_pool_alloc(void *p, size_t size)
{
	(void)size;
	return ((struct unpack_pool *)p)->probs;
}

static void unpack_pool_free(void *p, void *address)
{
	(void)p;
	(void)address;
}

int unpack_kernel(uint8_t *dest, uint32_t size, const uint8_t *src, uint32_t srclen,
		  const uint8_t props5[5], void *probs, uint32_t *consumed)
{
	struct unpack_pool pool = { { unpack_pool_alloc, unpack_pool_free }, probs };
	SizeT outlen = size, inlen = srclen;
	ELzmaStatus status;
	SRes res = LzmaDecode(dest, &outlen, src, &inlen, props5, LZMA_PROPS_SIZE,
			      LZMA_FINISH_ANY, &status, &pool.alloc);
	*consumed = (uint32_t)inlen;
	if (res != SZ_OK || outlen != size)
		return UNPACK_DATA_ERROR;
	return UNPACK_OK;
}
