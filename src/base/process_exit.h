#pragma once
// Ending the process at once, without static destructors: threads of a finished run may still
// be waiting, and nothing is left to flush (diagnostics are written with write(2)).
namespace velmora {

[[noreturn]] void end_process_now(int code);

}  // namespace velmora
