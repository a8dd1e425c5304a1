// Moved: the language tables are product code of the chunker and the flow
// tree, now in shared/lang.h (namespace brivane::shared).  This header keeps
// the former names for code not yet moved.
#pragma once

#include "shared/lang.h"

namespace brivane::bridge {

using shared::chunker_languages;
using shared::detect_language;
using shared::detect_language_py;
using shared::flow_languages;
using shared::LanguageRow;
using shared::lower_text;
using shared::path_extension;

}  // namespace brivane::bridge
