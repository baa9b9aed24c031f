// A service folder in the bare namespace, and a forward declaration (not checked).
namespace tessel {
}
namespace tessel::io { class Reader; }
