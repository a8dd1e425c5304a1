// The folder and vector file of an agent in a vector store, as the store's
// own layout gives them or as a replaced `_get_agent_path` /
// `_get_vectors_path` of the instance (or its class, or a subclass) says
// (bridge/own.h).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "bridge/own.h"
#include "bridge/py.h"

namespace brivane::shared {

namespace nb = nanobind;

struct AgentPathOps {
    bridge::OwnOp agent_path{"_get_agent_path"};
    bridge::OwnOp vectors_path{"_get_vectors_path"};
    void record(nb::handle cls) {
        agent_path.record(cls);
        vectors_path.record(cls);
    }
};

// A path the host gives (str, bytes or path-like) as file-system bytes.
inline std::string host_path_bytes(nb::handle p) {
    nb::object fs = bridge::owned(PyOS_FSPath(p.ptr()));
    if (PyBytes_Check(fs.ptr())) return std::string(PyBytes_AS_STRING(fs.ptr()), size_t(PyBytes_GET_SIZE(fs.ptr())));
    return bridge::fs_encode_path(fs);
}

// Sets `dir` and `file` from the replacements when either operation was
// replaced (the other keeps the store's own form: the file in the agent's
// folder); false, with both untouched, when neither was.
inline bool routed_agent_paths(AgentPathOps& ops, nb::handle self, nb::handle agent_id, std::string& dir,
                               std::string& file) {
    const bool own_dir = ops.agent_path.reached_by(self), own_file = ops.vectors_path.reached_by(self);
    if (own_dir && own_file) return false;
    if (!own_dir) dir = host_path_bytes(self.attr(ops.agent_path.name())(agent_id));
    file = own_file ? dir + "/vectors.json" : host_path_bytes(self.attr(ops.vectors_path.name())(agent_id));
    return true;
}

}  // namespace brivane::shared
