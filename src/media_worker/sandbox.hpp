#pragma once

#include <cstdint>

namespace tarvelin::media_worker {

// Resource limits for the whole life of the worker: address space, no core files, no file
// growth, few descriptors. Called before the libraries start.
void apply_resource_limits(std::uint64_t address_space);

// Limits the CPU seconds the next job may use (from what the process used so far).
void limit_job_cpu(unsigned seconds);

// Installs the system-call filter: after this the process can read and write descriptors it
// already holds (and those passed to it), map memory and run threads, and little else. Opening
// a path, making a process, a socket or a link fails with EACCES/EPERM.
void enter_seccomp();

}  // namespace tarvelin::media_worker
