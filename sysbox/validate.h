// Datatype expressions: parse and check a value against "or(port, portrange)" and friends.
#pragma once

// Result classes: what kind of value the last accepting leaf saw.
enum {
	DT_NONE = 0,
	DT_BOOL = 1,
	DT_NUMBER = 2,
	DT_STRING = 3,
};

// Configuration lookups of the `qconf` type. open() is called once per
// evaluation, close() at its end. match() answers one `qconf` term:
// section is a section name or "@" and a type; option may be null.
struct dt_store {
	void *(*open)(void);
	void (*close)(void *ctx);
	bool (*match)(void *ctx, const char *package, const char *section,
		      const char *option, const char *value);
};

// Evaluates expression against value: 0 when the value is absent or empty,
// when the expression has a syntax error (reported with puts) or when the
// value does not satisfy it; otherwise the result class. store may be null
// (every `qconf` term is then false).
int dt_eval(const char *expression, const char *value, const struct dt_store *store);

// dt_eval with the configuration store in /etc/config.
extern "C" int dt_parse(const char *expression, const char *value);
