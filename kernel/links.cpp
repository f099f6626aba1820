// The links of a run: a send on an output port, its transmission and delay, and the loss and
// jitter of an impaired direction.
#include "kernel/simulation_impl.h"

#include <algorithm>

namespace kv {

using detail::in_quotes;
using detail::kEveryKind;
using detail::Impairment;

namespace {

// The kind bit of a packet (kEveryKind's comment): that of the innermost packet it carries.
inline std::uint8_t kind_of(const Packet* pk) {
    while (const Packet* inner = detail::packet_inner(pk)) {
        pk = inner;
    }
    return static_cast<std::uint8_t>(1u << (pk->format_id + 1));
}

}  // namespace

// The rare cases of a send apart, so that the common one needs no frame of its own.
[[gnu::noinline]] void Simulation::Impl::send_unconnected(Packet* pk, int out_strm) {
    ++unconnected_sends;
    if (!loss_observers.empty()) {
        observe_loss(pk, -1, -1);
    }
    report("kestrelvox: " + format_time() + ": node " + in_quotes(procs[cur_proc].name) +
           " sent a packet on output stream " + std::to_string(out_strm) +
           ", which has no link; the packet is released");
    pool.destroy(pk);
}

[[gnu::noinline]] bool Simulation::Impl::impair(const detail::OutPort& port, Packet* pk,
                                                double* arrival) {
    Impairment& imp = impairments[port.impairment];
    if (imp.kinds != kEveryKind) {
        if ((imp.kinds & kind_of(pk)) == 0) {
            return true;  // not a packet this direction impairs: no draw
        }
        ++imp.impaired;
    }
    if (imp.loss > 0.0 && imp.rng.bernoulli(imp.loss)) {
        ++imp.lost;
        if (!loss_observers.empty()) {
            observe_loss(pk, port.dest, port.dest_stream);
        }
        if (messages_out) {
            log_delivery(pk, port.dest, port.dest_stream, true);
        }
        pool.destroy(pk);
        return false;
    }
    if (imp.jitter > 0.0) {
        *arrival += imp.rng.uniform(imp.jitter);
    }
    return true;
}

void Simulation::Impl::on_send(Packet* pk, int out_strm) {
    const PortSpan& ports = port_spans[static_cast<std::size_t>(cur_proc)];
    if (static_cast<std::uint32_t>(out_strm) >= ports.count || ports.first[out_strm].dest < 0) {
        send_unconnected(pk, out_strm);
        return;
    }
    detail::OutPort& port = ports.first[out_strm];
    const double start = std::max(invocation.now, port.busy_until);
    const std::int64_t bits = detail::packet_total_bits(pk);
    if (bits != port.last_bits) {
        port.last_bits = bits;
        port.last_transmission = static_cast<double>(bits) / port.data_rate;
    }
    port.busy_until = start + port.last_transmission;
    ++port.sent;
    double arrival = port.busy_until + port.delay;
    if (port.impairment >= 0 && !impair(port, pk, &arrival)) {
        return;  // lost
    }
    detail::Event e{};
    e.time = arrival;
    e.proc = static_cast<std::uint32_t>(port.dest);
    e.type = OPC_INTRPT_STRM;
    e.stream = static_cast<std::int16_t>(port.dest_stream);
    e.pk = pk;
    events.push(e);
}

}  // namespace kv
