// Not written yet.
namespace velmora {}
