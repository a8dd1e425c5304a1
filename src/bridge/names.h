// Tables of interned names.  A module lists its names once, as an X-macro of
// (member, "text") pairs; the table type is generated from that one list and
// made once per process, under the GIL, at its first use:
//
//   #define KEYS(X) X(agent_id, "agent_id") X(from, "from") X(m_load, "_load")
//   BRIVANE_NAME_TABLE(Keys, KEYS);
//   ... bridge::names<Keys>().agent_id ...
//
// Every member is an interned str kept for the life of the process.
#pragma once

#include "bridge/py.h"

namespace brivane::bridge {

#define BRIVANE_NAME_MEMBER_(member, text) PyObject* member = nullptr;
#define BRIVANE_NAME_INTERN_(member, text) member = ::brivane::bridge::intern(text);
#define BRIVANE_NAME_TABLE(Type, LIST)                \
    struct Type {                                     \
        LIST(BRIVANE_NAME_MEMBER_)                    \
        Type() { LIST(BRIVANE_NAME_INTERN_) }         \
    }

// The one table of type T (made at the first call, never freed).
template <class T>
const T& names() {
    static const T* table = new T();
    return *table;
}

}  // namespace brivane::bridge
