// Platform stand-ins live here.
namespace pelorin::platform { int platformVersion() { return 1; } }
