#include "platform/core_file.h"

#include <elf.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <asm/prctl.h>
#endif

#include "platform/file_internal.h"
#include "platform/system_file.h"

namespace morvantile::platform {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "cores are written for x86-64 and AArch64 only"
#endif

// A core holds one program header for each mapping; the count must fit the header's 16-bit field without the escape
// that a section header would carry.
constexpr size_t kMaxMappings = PN_XNUM - 2;
constexpr std::string_view kNoteOwner{"CORE", sizeof("CORE")};

struct Mapping {
    uintptr_t start = 0;
    uintptr_t end = 0;
    uint64_t fileOffset = 0;
    uint32_t flags = 0;  // PF_R, PF_W, PF_X
    bool shared = false;
    bool excluded = false;  // kept out of dumps, or memory of a device
    uint64_t anonymousKiB = 0;
    std::string path;
    uint64_t dumped = 0;  // how many of its bytes, from its start, the core holds
    uint64_t coreOffset = 0;
};

bool IsFile(const Mapping& mapping) {
    return mapping.path.starts_with('/');
}

std::string_view NextField(std::string_view* line) {
    const size_t start = std::min(line->find_first_not_of(' '), line->size());
    const size_t end = std::min(line->find(' ', start), line->size());
    const std::string_view field = line->substr(start, end - start);
    line->remove_prefix(end);
    return field;
}

uint64_t Number(std::string_view text, int base) {
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, base);
    return value;
}

Mapping ParseMappingLine(std::string_view line) {
    Mapping mapping;
    const std::string_view range = NextField(&line);
    mapping.start = Number(range.substr(0, range.find('-')), 16);
    mapping.end = Number(range.substr(range.find('-') + 1), 16);
    const std::string_view permissions = NextField(&line);
    mapping.flags = (permissions.find('r') != std::string_view::npos ? PF_R : 0) |
                    (permissions.find('w') != std::string_view::npos ? PF_W : 0) |
                    (permissions.find('x') != std::string_view::npos ? PF_X : 0);
    mapping.shared = permissions.ends_with('s');
    mapping.fileOffset = Number(NextField(&line), 16);
    NextField(&line);  // device
    NextField(&line);  // inode
    mapping.path = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    return mapping;
}

// What a debugger finds nowhere else: memory that is no file's, a private mapping of a file that the process wrote
// into, and a file's first page, which tells a debugger which build of a library was mapped.
uint64_t BytesToDump(const Mapping& mapping, uint64_t page) {
    if ((mapping.flags & PF_R) == 0 || mapping.excluded || mapping.path.starts_with("[vvar") ||
        mapping.path == "[vsyscall]") {
        return 0;
    }
    if (!IsFile(mapping)) {
        return mapping.end - mapping.start;
    }
    if (mapping.shared) {
        return 0;
    }
    if (mapping.anonymousKiB != 0) {
        return mapping.end - mapping.start;
    }
    return mapping.fileOffset == 0 ? std::min<uint64_t>(page, mapping.end - mapping.start) : 0;
}

std::vector<Mapping> ParseMappings(std::string_view smaps, uint64_t page) {
    std::vector<Mapping> mappings;
    while (!smaps.empty()) {
        const std::string_view line = smaps.substr(0, smaps.find('\n'));
        smaps.remove_prefix(std::min(line.size() + 1, smaps.size()));
        std::string_view rest = line;
        const std::string_view first = NextField(&rest);
        if (!first.ends_with(':')) {
            if (mappings.size() == kMaxMappings) {
                break;
            }
            mappings.push_back(ParseMappingLine(line));
        } else if (mappings.empty()) {
            continue;
        } else if (first == "Anonymous:") {
            mappings.back().anonymousKiB = Number(NextField(&rest), 10);
        } else if (first == "VmFlags:") {
            for (std::string_view flag = NextField(&rest); !flag.empty(); flag = NextField(&rest)) {
                mappings.back().excluded |= flag == "dd" || flag == "io";
            }
        }
    }
    for (Mapping& mapping : mappings) {
        mapping.dumped = BytesToDump(mapping, page);
    }
    return mappings;
}

template <typename Record>
void Append(std::string* bytes, const Record& record) {
    bytes->append(reinterpret_cast<const char*>(&record), sizeof(record));
}

void AddNote(std::string* notes, uint32_t type, std::string_view description) {
    constexpr size_t kAlignment = 4;
    const auto pad = [&] { notes->resize((notes->size() + kAlignment - 1) / kAlignment * kAlignment, '\0'); };
    Append(notes,
           Elf64_Nhdr{static_cast<Elf64_Word>(kNoteOwner.size()), static_cast<Elf64_Word>(description.size()), type});
    notes->append(kNoteOwner);
    pad();
    notes->append(description);
    pad();
}

template <typename Record>
void AddRecordNote(std::string* notes, uint32_t type, const Record& record) {
    AddNote(notes, type, std::string_view(reinterpret_cast<const char*>(&record), sizeof(record)));
}

#if defined(__x86_64__)
uint64_t SegmentRegister(int which) {
    uint16_t value = 0;
    switch (which) {
        case 0: asm("mov %%cs, %0" : "=r"(value)); break;
        case 1: asm("mov %%ss, %0" : "=r"(value)); break;
        case 2: asm("mov %%ds, %0" : "=r"(value)); break;
        case 3: asm("mov %%es, %0" : "=r"(value)); break;
        case 4: asm("mov %%fs, %0" : "=r"(value)); break;
        default: asm("mov %%gs, %0" : "=r"(value)); break;
    }
    return value;
}

user_regs_struct Registers(const ucontext_t& context) {
    const greg_t* saved = context.uc_mcontext.gregs;
    const auto at = [&](int index) { return static_cast<unsigned long long>(saved[index]); };
    user_regs_struct registers{};
    registers.r15 = at(REG_R15);
    registers.r14 = at(REG_R14);
    registers.r13 = at(REG_R13);
    registers.r12 = at(REG_R12);
    registers.rbp = at(REG_RBP);
    registers.rbx = at(REG_RBX);
    registers.r11 = at(REG_R11);
    registers.r10 = at(REG_R10);
    registers.r9 = at(REG_R9);
    registers.r8 = at(REG_R8);
    registers.rax = at(REG_RAX);
    registers.rcx = at(REG_RCX);
    registers.rdx = at(REG_RDX);
    registers.rsi = at(REG_RSI);
    registers.rdi = at(REG_RDI);
    registers.rip = at(REG_RIP);
    registers.eflags = at(REG_EFL);
    registers.rsp = at(REG_RSP);
    registers.cs = SegmentRegister(0);
    registers.ss = SegmentRegister(1);
    registers.ds = SegmentRegister(2);
    registers.es = SegmentRegister(3);
    registers.fs = SegmentRegister(4);
    registers.gs = SegmentRegister(5);
    // The thread's own storage lies at the base of fs, which a debugger needs to read thread-local variables.
    syscall(SYS_arch_prctl, ARCH_GET_FS, &registers.fs_base);
    syscall(SYS_arch_prctl, ARCH_GET_GS, &registers.gs_base);
    return registers;
}

void AddFloatingPointNote(std::string* notes, const ucontext_t& context) {
    static_assert(sizeof(user_fpregs_struct) == sizeof(*context.uc_mcontext.fpregs));
    user_fpregs_struct registers{};
    std::memcpy(&registers, context.uc_mcontext.fpregs, sizeof(registers));
    AddRecordNote(notes, NT_FPREGSET, registers);
}
#else
user_regs_struct Registers(const ucontext_t& context) {
    user_regs_struct registers{};
    std::copy_n(context.uc_mcontext.regs, std::size(registers.regs), registers.regs);
    registers.sp = context.uc_mcontext.sp;
    registers.pc = context.uc_mcontext.pc;
    registers.pstate = context.uc_mcontext.pstate;
    return registers;
}

void AddFloatingPointNote(std::string* /*notes*/, const ucontext_t& /*context*/) {}
#endif

void AddStatusNote(std::string* notes, const ucontext_t& context) {
    elf_prstatus status{};
    // The process ends by its own choice, as an abort would end it.
    status.pr_cursig = SIGABRT;
    status.pr_pid = gettid();
    status.pr_ppid = getppid();
    status.pr_pgrp = getpgrp();
    status.pr_sid = getsid(0);
    const user_regs_struct registers = Registers(context);
    static_assert(sizeof(registers) == sizeof(status.pr_reg));
    std::memcpy(&status.pr_reg, &registers, sizeof(registers));
    status.pr_fpvalid = kMachine == EM_X86_64 ? 1 : 0;
    AddRecordNote(notes, NT_PRSTATUS, status);
}

void AddProcessNote(std::string* notes) {
    elf_prpsinfo process{};
    process.pr_sname = 'R';
    process.pr_uid = getuid();
    process.pr_gid = getgid();
    process.pr_pid = getpid();
    process.pr_ppid = getppid();
    process.pr_pgrp = getpgrp();
    process.pr_sid = getsid(0);
    const std::string name = ReadSystemFile("/proc/self/comm").value_or("");
    name.substr(0, name.find('\n')).copy(process.pr_fname, sizeof(process.pr_fname) - 1);
    std::string arguments = ReadSystemFile("/proc/self/cmdline").value_or("");
    std::ranges::replace(arguments, '\0', ' ');
    arguments.copy(process.pr_psargs, sizeof(process.pr_psargs) - 1);
    AddRecordNote(notes, NT_PRPSINFO, process);
}

// The mapped files, by which a debugger finds the program and libraries that the core's addresses belong to.
void AddFilesNote(std::string* notes, std::span<const Mapping> mappings, uint64_t page) {
    std::string entries;
    std::string names;
    uint64_t count = 0;
    for (const Mapping& mapping : mappings) {
        if (IsFile(mapping)) {
            ++count;
            Append(&entries, std::array<uint64_t, 3>{mapping.start, mapping.end, mapping.fileOffset / page});
            names.append(mapping.path).push_back('\0');
        }
    }
    std::string description;
    Append(&description, std::array<uint64_t, 2>{count, page});
    AddNote(notes, NT_FILE, description + entries + names);
}

std::string Notes(const ucontext_t& context, std::span<const Mapping> mappings, uint64_t page) {
    std::string notes;
    AddStatusNote(&notes, context);
    AddProcessNote(&notes);
    AddFloatingPointNote(&notes, context);
    AddNote(&notes, NT_AUXV, std::string_view(ReadWholeSystemFile("/proc/self/auxv").value_or("")));
    AddFilesNote(&notes, mappings, page);
    return notes;
}

// Lays out the core: its header, the program headers, the notes, and each mapping's bytes at a page of their own.
// Sets each mapping's place in the core and returns the core's size.
uint64_t Layout(std::span<Mapping> mappings, const std::string& notes, uint64_t page, std::string* head) {
    const auto roundUp = [&](uint64_t size) { return (size + page - 1) / page * page; };
    const uint64_t notesOffset = sizeof(Elf64_Ehdr) + (mappings.size() + 1) * sizeof(Elf64_Phdr);
    uint64_t offset = roundUp(notesOffset + notes.size());
    for (Mapping& mapping : mappings) {
        mapping.coreOffset = offset;
        offset += roundUp(mapping.dumped);
    }

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_CORE;
    header.e_machine = kMachine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<Elf64_Half>(mappings.size() + 1);
    Append(head, header);
    Append(head, Elf64_Phdr{.p_type = PT_NOTE,
                            .p_flags = 0,
                            .p_offset = notesOffset,
                            .p_vaddr = 0,
                            .p_paddr = 0,
                            .p_filesz = notes.size(),
                            .p_memsz = 0,
                            .p_align = 4});
    for (const Mapping& mapping : mappings) {
        Append(head, Elf64_Phdr{.p_type = PT_LOAD,
                                .p_flags = mapping.flags,
                                .p_offset = mapping.coreOffset,
                                .p_vaddr = mapping.start,
                                .p_paddr = 0,
                                .p_filesz = mapping.dumped,
                                .p_memsz = mapping.end - mapping.start,
                                .p_align = page});
    }
    head->append(notes);
    return offset;
}

// The child may take no lock that another thread of the parent held at the fork, so from here on it makes system
// calls directly: the C library's wrappers, and a sanitizer's, may take locks or check the memory that they pass.
bool WriteAt(int descriptor, const char* bytes, uint64_t size, uint64_t offset) {
    while (size != 0) {
        const long written = syscall(SYS_pwrite64, descriptor, bytes, size, offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<uint64_t>(written);
        offset += static_cast<uint64_t>(written);
    }
    return true;
}

// Reading through the system answers a fault with an error where a plain read would stop the child: the mappings may
// have changed since they were listed.
bool ReadOwnMemory(pid_t self, uintptr_t address, char* buffer, size_t size) {
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(address), size};  // NOLINT(performance-no-int-to-ptr)
    return syscall(SYS_process_vm_readv, self, &local, 1, &remote, 1, 0) == static_cast<long>(size);
}

// A page that reads as zeros stays a hole in the core, which reads as zeros too.
bool CopyMapping(int descriptor, const Mapping& mapping, pid_t self, std::span<uint64_t> page) {
    const auto bytes = reinterpret_cast<char*>(page.data());
    const uint64_t size = page.size_bytes();
    for (uint64_t done = 0; done < mapping.dumped; done += size) {
        if (!ReadOwnMemory(self, mapping.start + done, bytes, size)) {
            // Where the system refuses such reads, the write reads the memory itself; a fault fails only this page.
            if (errno == EPERM || errno == ENOSYS) {
                // NOLINTNEXTLINE(performance-no-int-to-ptr): the child's own memory, read by the system
                (void)WriteAt(descriptor, reinterpret_cast<const char*>(mapping.start + done), size,
                              mapping.coreOffset + done);
            }
            continue;
        }
        if (std::ranges::all_of(page, [](uint64_t word) { return word == 0; })) {
            continue;
        }
        if (!WriteAt(descriptor, bytes, size, mapping.coreOffset + done)) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void WriteInChild(int descriptor, const std::string& head, std::span<const Mapping> mappings,
                               uint64_t size, std::span<uint64_t> page) {
    const auto self = static_cast<pid_t>(syscall(SYS_getpid));
    bool written = WriteAt(descriptor, head.data(), head.size(), 0);
    for (const Mapping& mapping : mappings) {
        written = written && CopyMapping(descriptor, mapping, self, page);
    }
    // The core's size, set last, also tells the parent that the child finished.
    written = written && syscall(SYS_ftruncate, descriptor, size) == 0;
    syscall(SYS_exit_group, written ? 0 : 1);
    __builtin_unreachable();
}

}  // namespace

SystemError WriteCoreOfProcess(const File& file) {
    // The registers of this frame, which stays on the stack while the child copies it, so that the stack above it
    // leads a debugger back to the caller.
    ucontext_t context{};
    getcontext(&context);
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const std::optional<std::string> smaps = ReadWholeSystemFile("/proc/self/smaps");
    if (!smaps) {
        return Record(SystemError::ReadFault);
    }
    std::vector<Mapping> mappings = ParseMappings(*smaps, page);
    std::string head;
    const uint64_t size = Layout(mappings, Notes(context, mappings, page), page, &head);
    std::vector<uint64_t> buffer(page / sizeof(uint64_t));

    // A plain fork would have the system store the child's id in the calling thread's record, in the very memory that
    // the child copies, and a debugger would list a thread of that id without registers beside the one that panicked.
    const auto child = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (child < 0) {
        return RecordErrno();
    }
    if (child == 0) {
        WriteInChild(file.descriptor(), head, mappings, size, buffer);
    }
    int status = 0;
    if (RetryInterrupted([&] { return waitpid(child, &status, 0); }) < 0 && errno != ECHILD) {
        return RecordErrno();
    }
    // A host that ignores SIGCHLD has the system reap the child unseen; the core's size then tells that it finished.
    struct stat written {};
    if (fstat(file.descriptor(), &written) != 0 || static_cast<uint64_t>(written.st_size) != size ||
        (WIFEXITED(status) && WEXITSTATUS(status) != 0) || WIFSIGNALED(status)) {
        return Record(SystemError::WriteFault);
    }
    return SystemError::Success;
}

}  // namespace morvantile::platform
