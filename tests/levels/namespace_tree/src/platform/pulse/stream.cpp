// A backend in its own namespace (allowed) and in another backend's.
namespace tessel::pulse {
}
namespace tessel::gtk {
}
