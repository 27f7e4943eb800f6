// Fuzz target: two expressions (first lines) over a document (the rest), run
// on the parsed tree and on the text; both must agree on validity and matches.
#include "vevidoreri/vpath.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Matches as text; the second expression stops after two, as with -l 2.
int collect(std::string &out, std::span<json_object *const> vals, long &count, long limit)
{
	for (json_object *v : vals) {
		out += vpath_value_text(v);
		out += '\x1f';
	}
	out += '\n';
	return limit && ++count >= limit;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view in(reinterpret_cast<const char *>(data), size);
	size_t nl1 = in.find('\n');
	if (nl1 == std::string_view::npos)
		return 0;
	size_t nl2 = in.find('\n', nl1 + 1);
	if (nl2 == std::string_view::npos)
		return 0;
	std::string doc(in.substr(nl2 + 1));
	vpath p[2];
	std::string err;
	if (!vpath_parse(in.substr(0, nl1), p[0], err) || !vpath_parse(in.substr(nl1 + 1, nl2 - nl1 - 1), p[1], err))
		return 0;
	// json-c stops at a NUL byte; the text walk sees the whole length.
	if (doc.find('\0') != std::string::npos)
		return 0;
	const long limits[2] = {0, 2};
	std::string whole[2], walked[2];
	long counts[2] = {0, 0};

	json_object *root;
	bool ok = vpath_parse_document(doc.data(), doc.size(), root, err);
	if (ok)
		for (int j = 0; j < 2; j++)
			vpath_run(p[j], root, [&](std::span<json_object *const> vals) -> int {
				return collect(whole[j], vals, counts[j], limits[j]);
			});
	json_object_put(root);

	counts[0] = counts[1] = 0;
	const vpath *paths[2] = {&p[0], &p[1]};
	vpath_match_cb cbs[2];
	for (int j = 0; j < 2; j++)
		cbs[j] = [&, j](std::span<json_object *const> vals) -> int {
			return collect(walked[j], vals, counts[j], limits[j]);
		};
	vpath_text_result r = vpath_run_text(paths, doc.data(), doc.size(), cbs, err);
	if (r == VPATH_TEXT_FALLBACK)
		return 0;
	if ((r == VPATH_TEXT_OK) != ok || (ok && (whole[0] != walked[0] || whole[1] != walked[1])))
		abort();
	return 0;
}
