// Reaching one private member from a fuzz target without changing the class.
//
// The fuzz targets call the voice listener's event handling and the query's
// connection loop directly, on the fuzzer's own thread, so every input is
// handled to the end before the next one starts. Those entry points are
// private; naming a member in an explicit template instantiation is exempt
// from access checking, which lets this header hand out a pointer to it.
//
//   struct HandleEventTag { using type = void (TVXUDPListener::*)(uint32_t, TBufferEvent, PacketPtr); };
//   template struct vxfuzz::Expose<HandleEventTag, &TVXUDPListener::HandleEvent>;
//   ... (listener.*vxfuzz::Member(HandleEventTag{}))(id, event, std::move(packet));
#pragma once

namespace vxfuzz {

template <typename Tag>
struct Exposed {
  static inline typename Tag::type pointer = nullptr;
};

template <typename Tag, typename Tag::type M>
struct Expose {
  Expose() { Exposed<Tag>::pointer = M; }
  static const Expose instance;
};
template <typename Tag, typename Tag::type M>
const Expose<Tag, M> Expose<Tag, M>::instance;

template <typename Tag>
typename Tag::type Member(Tag) {
  return Exposed<Tag>::pointer;
}

}  // namespace vxfuzz
