// The agent lists through the instance when `_load_agent_data` or
// `_save_agent_data` was replaced (on the instance, the class or in a
// subclass; bridge/own.h).
//
// Every store operation on an agent reads and writes its lists through
// contexts_sync / contexts_write and sessions_load / sessions_save.  When one
// of the two operations was replaced, those reach the instance's operation
// with the agent id and the data type, once per read or write, in the
// operation's order; the member cache then holds what the replacement handed
// out, with an unknown stamp, so the next operation that reads natively
// reads the file again.  The store's own `_load_agent_data` and
// `_save_agent_data` always work on the files (a replacement may call them).
#include "store.h"

#include "bridge/args.h"
#include "bridge/own.h"

namespace brivane::drosk {

namespace br = brivane::bridge;

namespace {

br::OwnOp k_load{"_load_agent_data"}, k_save{"_save_agent_data"};
thread_local int t_own_io = 0;  // inside the store's own load or save

}  // namespace

OwnAgentIo::OwnAgentIo() { ++t_own_io; }
OwnAgentIo::~OwnAgentIo() { --t_own_io; }

void record_agent_io(nb::handle cls) {
    k_load.record(cls);
    k_save.record(cls);
}

void note_agent(Store& s, const std::string& dir, nb::handle agent_id) {
    nb::object self = nb::find(s);
    if (!self.is_valid() || br::reached_by_all(self, k_load, k_save)) return;
    s.routed_ids[dir] = nb::borrow(agent_id);
}

AgentIo routed(Store& s, const std::string& dir) {
    AgentIo r;
    if (t_own_io > 0 || s.routed_ids.empty()) return r;
    auto it = s.routed_ids.find(dir);
    if (it == s.routed_ids.end()) return r;
    nb::object self = nb::find(s);
    if (!self.is_valid()) return r;
    r.load = !k_load.reached_by(self);
    r.save = !k_save.reached_by(self);
    if (r.load || r.save) {
        r.self = self;
        r.agent_id = it->second;
    }
    return r;
}

nb::object AgentIo::load_list(const char* data_type) const {
    return br::check_return_list(self.attr(k_load.name())(agent_id, nb::str(data_type)));
}

void AgentIo::save_list(const char* data_type, nb::handle list) const {
    self.attr(k_save.name())(agent_id, nb::str(data_type), list);
}

}  // namespace brivane::drosk
