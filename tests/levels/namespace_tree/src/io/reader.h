// A plain folder with a namespace of its own, and a vocabulary (allowed).
namespace tessel::io {
}
namespace tessel::log {
}
