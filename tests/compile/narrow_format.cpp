// Compiled by the suite, never linked: a narrow "%s" handed to fail_unless must not compile,
// since the wide formatter that prints it would read a wide text there.
#include "../../launcher/fatal.h"

void check_format();
void check_format() {
#ifdef NARROW_STRING
    fail_unless(0, "narrow arg: %s", "abcdefgh");
#else
    fail_unless(0, "wide arg: %ls", L"abcdefgh");
#endif
}
