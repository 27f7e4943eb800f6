// Fuzz target: an expression (first line) over a document (the rest), run
// on the parsed tree and on the text; both must agree on validity and matches.
#include "vevidoreri/vpath.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

std::string collect(std::string &out, std::span<json_object *const> vals)
{
	for (json_object *v : vals) {
		out += vpath_value_text(v);
		out += '\x1f';
	}
	out += '\n';
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view in(reinterpret_cast<const char *>(data), size);
	size_t nl = in.find('\n');
	std::string_view expr = in.substr(0, nl);
	std::string doc(nl == std::string_view::npos ? std::string_view("{}") : in.substr(nl + 1));
	vpath p;
	std::string err;
	if (!vpath_parse(expr, p, err))
		return 0;
	// json-c stops at a NUL byte; the text walk sees the whole length.
	if (doc.find('\0') != std::string::npos)
		return 0;
	json_object *root;
	bool ok = vpath_parse_document(doc.data(), doc.size(), root, err);
	std::string whole, walked;
	if (ok)
		vpath_run(p, root, [&](std::span<json_object *const> vals) -> int {
			collect(whole, vals);
			return 0;
		});
	json_object_put(root);
	vpath_text_result r = vpath_run_text(p, doc.data(), doc.size(),
					     [&](std::span<json_object *const> vals) -> int {
						     collect(walked, vals);
						     return 0;
					     },
					     err);
	if (r == VPATH_TEXT_FALLBACK)
		return 0;
	if ((r == VPATH_TEXT_OK) != ok || (ok && whole != walked))
		abort();
	return 0;
}
