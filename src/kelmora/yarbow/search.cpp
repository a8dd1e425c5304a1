#include "yarbow.h"
namespace brivane::yarbow {
void bind_search(nb::class_<Yarbow>& cls) {}
}
