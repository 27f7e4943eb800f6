// Fuzz target: path expressions (first line) run over a JSON document (the rest).
#include "vevidoreri/vpath.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view in(reinterpret_cast<const char *>(data), size);
	size_t nl = in.find('\n');
	std::string_view expr = in.substr(0, nl);
	std::string_view doc = nl == std::string_view::npos ? std::string_view("{}") : in.substr(nl + 1);
	vpath p;
	std::string err;
	if (!vpath_parse(expr, p, err))
		return 0;
	json_tokener *tok = json_tokener_new_ex(64);
	json_object *root = json_tokener_parse_ex(tok, doc.data(), int(doc.size()));
	json_tokener_free(tok);
	vpath_run(p, root, [](std::span<json_object *const> vals) -> int {
		for (json_object *v : vals)
			(void)vpath_value_text(v);
		return 0;
	});
	json_object_put(root);
	return 0;
}
