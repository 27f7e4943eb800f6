// Standard streams of a child onto /dev/null.
#pragma once

// Reopens the chosen standard streams on /dev/null; false when it does not open.
bool nullio_redirect(bool in, bool out, bool err);
