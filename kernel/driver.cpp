// The test driver: processes of a model driven by hand on a kernel with no network.
#include "kernel/driver.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include "kernel/kernel_core.h"
#include "kernel/plugin.h"

namespace kv {

namespace {

// Runs model processes on a kernel of its own and records what they do. A Driver call that gives
// an interrupt first moves the clock with advance(), then invokes the process; sends and statistic
// writes come back through the overrides of DriverKernel, which append them to per-process lists
// for the test to read. A kept packet stays in the kernel's pool, and its SentPacket finds that
// kernel again by id among the live drivers. Ids start at 1 because 0 marks a SentPacket without a
// kernel.
std::uint64_t next_kernel_id = 1;

struct DriverKernel;
// No lock guards this list or next_kernel_id, so drivers must not be created or destroyed on
// several threads at once, nor while another thread destroys a SentPacket.
std::vector<DriverKernel*>& live_drivers() {
    static std::vector<DriverKernel*> live;
    return live;
}

}  // namespace

namespace {

// sent and writes hold one list per process, indexed by process number; the other records are
// shared by all processes.
struct DriverKernel : detail::Kernel {
    std::uint64_t id = next_kernel_id++;
    std::unique_ptr<detail::Plugin> plugin;
    std::vector<std::vector<SentPacket>> sent;
    std::vector<std::vector<StatWrite>> writes;
    std::vector<std::string> end_texts;
    std::vector<std::string> trace_texts;
    std::vector<std::string> reports;

    DriverKernel() { live_drivers().push_back(this); }
    ~DriverKernel() override {
        auto& live = live_drivers();
        // From here on find_driver() no longer finds this kernel, so no SentPacket can reach its
        // pool.
        std::erase(live, this);
        // Packets kept in SentPackets are released with the pool; make those SentPackets inert
        // (they may be destroyed later by the test).
        for (auto& list : sent) {
            for (SentPacket& s : list) {
                s.kernel_id = 0;
            }
        }
        // Called in the destructor's body, while the plugin member still exists; members are
        // destroyed only after the body ends.
        release_all();
    }

    void on_send(Packet* pk, int out_strm) override;
    // The list is chosen by the node in the statistic's slot, not by the process that is running.
    void on_stat_write(int stat, double value) override {
        const detail::StatSlot& s = stats[stat];
        writes[s.node].push_back(StatWrite{invocation.now, stat_names[stat], value});
    }
    // The line is kept for kernel_reports() and then passed to the base kernel, which still does
    // its own reporting; trace() only keeps its line.
    void report(std::string_view line) override {
        reports.emplace_back(line);
        detail::Kernel::report(line);
    }
    void trace(std::string_view line) override { trace_texts.emplace_back(line); }

    // What the driver itself kept at the kernel's checkpoint. Its records only grow, so their
    // lengths are enough: the rollback cuts them back without copying anything.
    struct Kept {
        // Its length is also the number of processes at the checkpoint, which rollback() uses to
        // drop the lists of later ones.
        std::vector<std::size_t> writes;  // per process
        std::size_t end_texts;
        std::size_t trace_texts;
        std::size_t reports;
    };
    // Null until the first checkpoint(). rollback() leaves it set, so that several runs can start
    // from one checkpoint.
    std::unique_ptr<Kept> kept;
};

// Ids are not reused, so a SentPacket whose driver is gone gets null here even if a newer kernel
// lies at the same address.
DriverKernel* find_driver(std::uint64_t id) {
    for (DriverKernel* d : live_drivers()) {
        if (d->id == id) {
            return d;
        }
    }
    return nullptr;
}

// Every integer and double field set in a formatted packet, by its declared name.
void read_values(const Packet* pk, SentPacket::FieldValues& into) {
    // The packet must have a format; callers check that. Slot i of the packet belongs to
    // definition i of the format.
    const std::vector<detail::FieldDef>& defs = pk->format->fields;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        const detail::FieldSlot& f = pk->fields[i];
        if (!detail::field_is_set(pk, &f)) {
            continue;
        }
        if (defs[i].type == detail::FieldType::Int) {
            // Written and read as an int: the slot's wider integer holds an int's value.
            into.emplace(defs[i].name, static_cast<double>(static_cast<int>(f.i)));
        } else if (defs[i].type == detail::FieldType::Double) {
            into.emplace(defs[i].name, f.d);
        }
    }
}

// Every structure field set in a formatted packet whose record points to a text: that text by
// the field's name (a record begins with its text pointer, as a message record does).
void read_texts(const Packet* pk, SentPacket::FieldTexts& into) {
    const std::vector<detail::FieldDef>& defs = pk->format->fields;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        if (defs[i].type != detail::FieldType::Struct) {
            continue;
        }
        if (const void* rec = detail::packet_field_record(pk, static_cast<int>(i))) {
            if (const char* text = *static_cast<char* const*>(rec)) {
                // The text is copied into the map, so it outlives the packet and its record.
                into.emplace(defs[i].name, text);
            }
        }
    }
}

std::string format_name(const Packet* pk) {
    return pk->format != nullptr ? std::string(pk->format->name) : "NONE";
}

// Everything is copied out at the moment of the send, so the record stays readable after the
// packet is gone. Setting packet and kernel_id makes the entry responsible for destroying the
// object.
void DriverKernel::on_send(Packet* pk, int out_strm) {
    SentPacket s;
    s.time = invocation.now;
    s.stream = out_strm;
    s.format = format_name(pk);
    s.size_bits = detail::packet_total_bits(pk);
    s.packet = pk;
    s.kernel_id = id;
    if (pk->format != nullptr) {
        read_values(pk, s.fields);
    }
    // Without an inner packet inner_format stays empty, which differs from an unformatted inner
    // packet, whose name is "NONE". Only this one level of nesting is decoded.
    if (Packet* inner = detail::packet_inner(pk)) {
        s.inner_format = format_name(inner);
        s.inner_size_bits = detail::packet_total_bits(inner);
        if (const char* text = detail::packet_message_text(inner)) {
            // Tells a message with an empty text from a packet with no text at all.
            s.has_text = true;
            s.text = text;
        }
        if (inner->format != nullptr) {
            read_values(inner, s.inner_fields);
            read_texts(inner, s.inner_texts);
        }
    }
    sent[cur_proc].push_back(std::move(s));
}

}  // namespace

// The private nested type only inherits, so that helpers outside Driver can work on a plain
// DriverKernel.
struct Driver::Impl final : DriverKernel {};

namespace {
// A template because Driver::Impl is private and cannot be named here; P is deduced. A const
// unique_ptr still gives a non-const object, so const members of Driver also get a kernel they can
// change, as end_lines() does.
template <class P>
DriverKernel& kernel_of(const P& impl) {
    return *impl;
}
}  // namespace

// ---- SentPacket ---------------------------------------------------------------------------------

SentPacket::SentPacket(SentPacket&& o) noexcept
    : time(o.time),
      stream(o.stream),
      format(std::move(o.format)),
      inner_format(std::move(o.inner_format)),
      has_text(o.has_text),
      text(std::move(o.text)),
      size_bits(o.size_bits),
      inner_size_bits(o.inner_size_bits),
      fields(std::move(o.fields)),
      inner_fields(std::move(o.inner_fields)),
      inner_texts(std::move(o.inner_texts)),
      packet(std::exchange(o.packet, nullptr)),
      kernel_id(std::exchange(o.kernel_id, 0)) {}

// The packet held before ends up in tmp, whose destructor destroys it; the source is left with no
// packet and id 0.
SentPacket& SentPacket::operator=(SentPacket&& o) noexcept {
    if (this != &o) {
        SentPacket tmp(std::move(o));
        std::swap(time, tmp.time);
        std::swap(stream, tmp.stream);
        std::swap(format, tmp.format);
        std::swap(inner_format, tmp.inner_format);
        std::swap(has_text, tmp.has_text);
        std::swap(text, tmp.text);
        std::swap(size_bits, tmp.size_bits);
        std::swap(inner_size_bits, tmp.inner_size_bits);
        std::swap(fields, tmp.fields);
        std::swap(inner_fields, tmp.inner_fields);
        std::swap(inner_texts, tmp.inner_texts);
        std::swap(packet, tmp.packet);
        std::swap(kernel_id, tmp.kernel_id);
    }
    return *this;
}

SentPacket::~SentPacket() {
    if (packet == nullptr || kernel_id == 0) {
        return;
    }
    if (DriverKernel* d = find_driver(kernel_id)) {
        // The packet's own kernel is made current for the destruction and the former one is put
        // back, so a SentPacket going out of scope does not switch kernels under the caller.
        detail::Kernel* saved = detail::Kernel::current();
        d->activate();
        d->pool.destroy(packet);
        if (saved != nullptr) {
            saved->activate();
        }
    }
}

Packet* SentPacket::release() {
    Packet* pk = std::exchange(packet, nullptr);
    // The packet is touched only while its driver lives. Owned is the state deliver() asks for, so
    // a released packet can be delivered again.
    if (pk != nullptr && find_driver(kernel_id) != nullptr) {
        pk->state = detail::PacketState::Owned;
    }
    kernel_id = 0;
    return pk;
}

// ---- Driver -------------------------------------------------------------------------------------

void Driver::checkpoint() {
    DriverKernel& k = kernel_of(impl_);
    // rollback() empties these lists and could not bring back an entry that was in them at the
    // checkpoint.
    for (const auto& list : k.sent) {
        if (!list.empty()) {
            throw std::logic_error("a checkpoint needs every sent packet taken first");
        }
    }
    k.activate();
    k.checkpoint();
    auto kept = std::make_unique<DriverKernel::Kept>(
        DriverKernel::Kept{{}, k.end_texts.size(), k.trace_texts.size(), k.reports.size()});
    for (const auto& list : k.writes) {
        kept->writes.push_back(list.size());
    }
    k.kept = std::move(kept);
}

void Driver::rollback() {
    DriverKernel& k = kernel_of(impl_);
    if (k.kept == nullptr) {
        throw std::logic_error("rollback without a checkpoint");
    }
    // Packets sent since and not taken belong to the pool's restored state: let them go.
    for (auto& list : k.sent) {
        for (SentPacket& s : list) {
            // With id 0 the destructors run by clear() leave the pool alone.
            s.kernel_id = 0;
        }
        list.clear();
    }
    k.activate();
    k.rollback();
    // Processes created since the checkpoint lose their lists: with 2 processes then and 3 now,
    // both tables go back to 2 entries.
    k.sent.resize(k.kept->writes.size());
    k.writes.resize(k.kept->writes.size());
    for (std::size_t i = 0; i < k.writes.size(); ++i) {
        k.writes[i].resize(k.kept->writes[i]);
    }
    // end_texts is filled only when end_lines() is called, so it may lag behind the kernel's list.
    // With 3 lines at the checkpoint and 1 copied by then, 1 stays here and the next end_lines()
    // copies the other 2.
    k.end_texts.resize(std::min(k.end_texts.size(), k.kept->end_texts));
    k.trace_texts.resize(k.kept->trace_texts);
    k.reports.resize(k.kept->reports);
}

Driver::Driver(const std::filesystem::path& plugin) : impl_(std::make_unique<Impl>()) {
    DriverKernel& k = kernel_of(impl_);
    k.activate();
    // If loading throws, ~Driver does not run, but impl_ still frees the kernel, which has no
    // process yet.
    k.plugin = std::make_unique<detail::Plugin>(plugin);
    k.use_formats(k.plugin->formats());
}

Driver::~Driver() {
    DriverKernel& k = kernel_of(impl_);
    k.activate();
    // Done while the kernel is current and the plug-in still loaded, since this runs the models'
    // own code.
    terminate_all();
    // SentPackets still kept in the per-process lists go before the pool.
    k.sent.clear();
    // The entries cleared above could still find this kernel by id and destroy their packets.
    // SentPackets the test has taken find no driver after this line and destroy nothing.
    impl_.reset();
}

std::filesystem::path Driver::default_plugin_path() {
    return detail::default_plugin_path();
}

void Driver::set_sim_attr(std::string name, AttrValue value) {
    DriverKernel& k = kernel_of(impl_);
    if (k.kept != nullptr) {
        throw std::logic_error("simulation attributes are set before the checkpoint");
    }
    k.sim_attributes.insert_or_assign(std::move(name), std::move(value));
}

int Driver::create(std::string_view model, AttrMap attributes, std::string name) {
    DriverKernel& k = kernel_of(impl_);
    const auto entry = k.plugin->find_model(model);
    if (!entry) {
        throw std::invalid_argument("model \"" + std::string(model) + "\" is not in the plug-in " +
                                    k.plugin->path().string());
    }
    detail::Process p;
    p.name = std::move(name);
    // Resolved before anything is added to the tables, so an exception here leaves no half-made
    // process.
    p.model = k.model_type(model, *entry);
    p.attributes = std::move(attributes);
    k.procs.push_back(std::move(p));
    // procs, sent and writes grow in step and before allocate(), so that the new index is valid in
    // all three when the model's code runs.
    k.sent.emplace_back();
    k.writes.emplace_back();
    const int proc = static_cast<int>(k.procs.size()) - 1;
    k.allocate(proc);
    return proc;
}

int Driver::create(const ModelEntryPoints& model, AttrMap attributes, std::string name) {
    DriverKernel& k = kernel_of(impl_);
    if (model.step == nullptr || model.init == nullptr || model.alloc == nullptr) {
        throw std::invalid_argument("a model needs at least its step, init and alloc entry points");
    }
    detail::Process p;
    p.name = std::move(name);
    p.model = k.model_type("(local model)", model);
    p.attributes = std::move(attributes);
    k.procs.push_back(std::move(p));
    k.sent.emplace_back();
    k.writes.emplace_back();
    const int proc = static_cast<int>(k.procs.size()) - 1;
    k.allocate(proc);
    return proc;
}

namespace {

// Both checks come before the clock moves, so a refused call changes nothing. The clock is common
// to all processes: after an interrupt at 5.0 for one, another at 5.0 is accepted for any of them,
// and one at 4.9 throws.
void advance(DriverKernel& k, int proc, double at) {
    if (proc < 0 || proc >= static_cast<int>(k.procs.size())) {
        throw std::out_of_range("no process " + std::to_string(proc));
    }
    if (at < k.invocation.now) {
        throw std::logic_error("interrupts must come in non-decreasing time order");
    }
    k.invocation.now = at;
}

}  // namespace

void Driver::begin(int proc, double at) {
    DriverKernel& k = kernel_of(impl_);
    advance(k, proc, at);
    // This interrupt has no input stream (-1) and no packet.
    k.invoke(proc, OPC_INTRPT_BEGSIM, -1, nullptr);
}

void Driver::regular(int proc, double at) {
    DriverKernel& k = kernel_of(impl_);
    advance(k, proc, at);
    k.invoke(proc, OPC_INTRPT_REGULAR, -1, nullptr);
}

void Driver::deliver(int proc, int in_stream, Packet* packet, double at) {
    DriverKernel& k = kernel_of(impl_);
    advance(k, proc, at);
    // A null packet skips the state check and gives a stream interrupt without a packet.
    if (packet != nullptr) {
        if (packet->state != detail::PacketState::Owned) {
            throw std::logic_error(
                "deliver: the packet is not free to deliver (sent, nested or freed)");
        }
        packet->state = detail::PacketState::Kernel;
    }
    k.invoke(proc, OPC_INTRPT_STRM, in_stream, packet);
}

std::vector<SentPacket> Driver::take_sent(int proc) {
    // The exchange leaves an empty list, so each packet is handed out once; at() throws
    // std::out_of_range for an unknown process.
    return std::exchange(kernel_of(impl_).sent.at(proc), {});
}

void Driver::take_sent(int proc, std::vector<SentPacket>& into) {
    std::vector<SentPacket>& list = kernel_of(impl_).sent.at(proc);
    // Destroys the packets the caller still held from the last take; the swap then hands the
    // emptied storage to the driver.
    into.clear();
    into.swap(list);
}

const std::vector<StatWrite>& Driver::stat_writes(int proc) const {
    // The reference holds only until the next create(), which may move the per-process lists.
    return kernel_of(impl_).writes.at(proc);
}

const std::vector<std::string>& Driver::end_lines() const {
    DriverKernel& k = kernel_of(impl_);
    // Copies only the lines added since the last call.
    for (std::size_t i = k.end_texts.size(); i < k.end_lines.size(); ++i) {
        k.end_texts.push_back(k.end_lines[i].text);
    }
    return k.end_texts;
}

bool Driver::ended() const {
    return kernel_of(impl_).ended;
}

void* Driver::svar(int proc, const char* name) {
    DriverKernel& k = kernel_of(impl_);
    detail::Process& p = k.procs.at(proc);
    // Stays null unless the model's svar sets it. var() dereferences this result unchecked, so it
    // needs a name the model knows.
    void* result = nullptr;
    if (p.model != nullptr && p.model->entry.svar != nullptr && p.block != nullptr) {
        k.activate();
        p.model->entry.svar(p.block, name, &result);
    }
    return result;
}

void* Driver::state_block(int proc) {
    return kernel_of(impl_).procs.at(proc).block;
}

void Driver::terminate_all() {
    kernel_of(impl_).terminate_all();
}

void Driver::make_current(int proc) {
    DriverKernel& k = kernel_of(impl_);
    if (proc < 0 || proc >= static_cast<int>(k.procs.size())) {
        throw std::out_of_range("no process " + std::to_string(proc));
    }
    k.activate();
    // The clock does not move, so operations called from the test run at the time of the last
    // interrupt.
    k.set_current(proc);
}

void Driver::pin_wall_clock(std::time_t at) {
    kernel_of(impl_).wall_clock = at;
}

void Driver::set_trace(bool on) {
    kernel_of(impl_).invocation.tracing = on;
}

const std::vector<std::string>& Driver::trace_lines() const {
    // This is the live list: later traced interrupts extend it and rollback() shortens it, so copy
    // it to compare before and after.
    return kernel_of(impl_).trace_texts;
}

const std::vector<std::string>& Driver::kernel_reports() const {
    return kernel_of(impl_).reports;
}

std::uint64_t Driver::unread_packets() const {
    return kernel_of(impl_).unread_packets;
}

}  // namespace kv
