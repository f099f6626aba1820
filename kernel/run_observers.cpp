// The calls to a run's observers: sorted by what they take, deliveries, losses and the periodic
// event count.
#include "kernel/simulation_impl.h"

#include <limits>
#include <utility>

namespace kv {

// The observers told the run's packet formats and sorted by the calls they take, once at
// construction; which nodes and formats some observer takes carried packets at.
void Simulation::Impl::sort_observers() {
    const PacketFormats formats(packet_formats);
    for (RunObserver* o : options.observers) {
        o->on_formats(formats);
    }
    for (RunObserver* o : options.observers) {
        const std::uint32_t takes = o->observes();
        const std::pair<std::uint32_t, std::vector<RunObserver*>*> lists[] = {
            {kObserveMessages, &message_observers}, {kObserveCarried, &carried_observers},
            {kObserveOther, &other_observers},       {kObserveStatWrites, &stat_observers},
            {kObserveEvents, &event_observers}, {kObserveLosses, &loss_observers},
            {kObserveCarriedArrivals, &carried_arrival_observers}};
        for (const auto& [flag, list] : lists) {
            if ((takes & flag) != 0) {
                list->push_back(o);
            }
        }
    }
    if (!options.observers.empty()) {
        carried_received.assign(procs.size(), 0);
        carried_taken_at.assign(procs.size(), 0);
        for (std::size_t i = 0; i < procs.size(); ++i) {
            for (const auto* list : {&carried_observers, &carried_arrival_observers}) {
                for (const RunObserver* o : *list) {
                    carried_taken_at[i] |= o->takes_carried_at(static_cast<int>(i)) ? 1 : 0;
                }
            }
        }
        for (std::size_t id = 0; id < packet_formats.size(); ++id) {
            for (const RunObserver* o : options.observers) {
                carried_slot[id + 1] |= o->takes_carried(static_cast<int>(id)) ? 1 : 0;
            }
        }
    }
}

// The run loop has counted a carried packet already and calls this for one only when someone
// takes it.
void Simulation::Impl::observe_delivery(const Packet* pk, const Packet* inner, int proc,
                                        int stream) {
    const bool carried = is_carried(inner);
    const char* text = carried ? nullptr : detail::packet_message_text(inner);
    const std::vector<RunObserver*>& takers =
        text != nullptr ? message_observers : carried ? carried_observers : other_observers;
    if (takers.empty()) {
        return;
    }
    Delivery d;
    fill_delivery(d, pk, inner, text, carried, proc, stream);
    for (RunObserver* o : takers) {
        o->on_delivery(d);
    }
}

[[gnu::noinline]] void Simulation::Impl::observe_carried_delivery(const Packet* pk,
                                                                  const Packet* inner, int proc,
                                                                  int stream) {
    Delivery d;
    fill_delivery(d, pk, inner, nullptr, true, proc, stream);
    for (RunObserver* o : carried_observers) {
        o->on_delivery(d);
    }
}

void Simulation::Impl::fill_delivery(Delivery& d, const Packet* pk, const Packet* inner,
                                     const char* text, bool carried, int proc, int stream) const {
    d.send_time = pk->send_time;
    d.arrival_time = invocation.now;  // the caller of a loss overwrites it
    d.from = pk->from_node;
    d.to = proc;
    d.in_stream = stream;
    d.size_bits = detail::packet_total_bits(pk);
    d.packet = pk;
    d.outer = PacketView(pk);
    d.inner = PacketView(inner);
    if (text != nullptr) {
        d.kind = DeliveryKind::Message;
        d.text = text;
    } else if (carried) {
        // The carried packet keeps its first sender (the run loop notes it at its first
        // delivery); on its first hop that is the outer packet's sender.
        d.origin = inner->from_node >= 0 ? inner->from_node : pk->from_node;
        d.kind = DeliveryKind::Carried;
        d.inner_size_bits = detail::packet_total_bits(inner);
    }
}

[[gnu::noinline]] void Simulation::Impl::observe_loss(const Packet* pk, int proc, int stream) {
    const Packet* inner = detail::packet_inner(pk);
    const bool carried = is_carried(inner);
    const char* text = carried ? nullptr : detail::packet_message_text(inner);
    Delivery d;
    fill_delivery(d, pk, inner, text, carried, proc, stream);
    d.arrival_time = std::numeric_limits<double>::quiet_NaN();
    for (RunObserver* o : loss_observers) {
        o->on_loss(d);
    }
}

// Out of the run loop's line: the periodic call with the event count. True when an observer
// asks the run to stop here.
[[gnu::noinline]] bool Simulation::Impl::observe_events(std::uint64_t executed) {
    bool stop = false;
    for (RunObserver* o : event_observers) {
        o->on_events(invocation.now, executed);
        stop = o->stop_requested() || stop;
    }
    return stop;
}

}  // namespace kv
