// Context summaries: summarize_context.
#include "pelvane.h"

namespace brivane::pelvane {

void def_summarize_context(nb::class_<Pelvane>&) {}

}  // namespace brivane::pelvane
