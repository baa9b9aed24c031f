// A folder without a rule.
namespace tessel {
}
