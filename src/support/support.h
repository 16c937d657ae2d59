// Everything the support library offers a module, in one include. Each part
// holds one concern:
//   capi.h          interned names, raising, the translation of C++ exceptions
//                   into Python ones, binding fast-call arguments
//   checks.h        argument and result type checks with the system's messages
//   text.h          str() of values in UTF-8 and back, type names, "%.200s" cuts
//   logging.h       logging through loguru, the operation a record names
//   classes.h       ordinary Python classes made from C++, calls along their bases
//   methods.h       the makers of methods and functions (a table of which to use)
//   unwind_safe.h   calls for frames that a thread ended at interpreter exit unwinds
#pragma once

#include "support/capi.h"
#include "support/checks.h"
#include "support/classes.h"
#include "support/logging.h"
#include "support/methods.h"
#include "support/text.h"
#include "support/unwind_safe.h"
