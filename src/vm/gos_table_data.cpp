// The guests of each table version. Four rows carry numbers of their own; every other guest takes the row of its
// family: "windows9" for Windows, "ubuntu-64" for Linux, OS X and Solaris, "halvane6" for Tarn, and "dos" for the rest.
#include "base/catalogue.h"
#include "vm/gos_table.h"

namespace morvantile {
namespace {

constexpr GosTableSizeClass kWindows9Classes[] = {
    {0, 256, 272, 272, true},        {512, 256, -144, 368, true},     {768, 512, -144, 512, true},
    {1536, 1024, -144, 1024, false}, {2048, 1024, -144, 1024, false},
};
constexpr GosTableSizeClass kUbuntu64Classes[] = {
    {0, 128, 128, 128, true},       {192, 128, 128, 128, true},  {256, 128, 176, 128, true},
    {384, 256, 272, 256, true},     {512, 256, -144, 256, true}, {768, 256, -144, 512, false},
    {1536, 512, -144, 1024, false},
};
constexpr GosTableSizeClass kDosClasses[] = {
    {0, 16, 16, 16, false},    {64, 16, 32, 16, false},   {96, 16, 64, 16, false},    {192, 16, 128, 16, false},
    {256, 16, 176, 16, false}, {384, 16, 272, 16, false}, {512, 16, -144, 16, false},
};
constexpr GosTableSizeClass kHalvane6Classes[] = {
    {0, 4096, 4096, 4096, true},
    {4240, 4096, -144, 4096, false},
};

constexpr GosTableGuestNumbers kWindows9{kWindows9Classes, {0, 0xF000, 0, 8, 0x10, 1, 0, 0x1800, 0, 0x773C1D1, 0}};
constexpr GosTableGuestNumbers kUbuntu64{kUbuntu64Classes, {0, 0x5000, 0, 0x10, 0x10, 0, 0, 0, 0, 0x52D3B3, 0}};
constexpr GosTableGuestNumbers kDos{kDosClasses, {0, 0x800, 0, 8, 1, 1, 0, 0, 0, 0x101, 0}};
constexpr GosTableGuestNumbers kHalvane6{kHalvane6Classes, {0, 0xA000, 0, 0x10, 0x10, 0, 0, 0, 0, 0x8402A3, 0}};

constexpr GosTableGuest kGuests8Windows[] = {
    {"windows9", CATALOGUE("msg.gostable8.guest.windows9", "Windows 10"), kWindows9},
    {"windows9-64", CATALOGUE("msg.gostable8.guest.windows9-64", "Windows 10 x64"), kWindows9},
    {"windows8", CATALOGUE("msg.gostable8.guest.windows8", "Windows 8"), kWindows9},
    {"windows8-64", CATALOGUE("msg.gostable8.guest.windows8-64", "Windows 8 x64"), kWindows9},
    {"windows7", CATALOGUE("msg.gostable8.guest.windows7", "Windows 7"), kWindows9},
    {"windows7-64", CATALOGUE("msg.gostable8.guest.windows7-64", "Windows 7 x64"), kWindows9},
    {"winvista", CATALOGUE("msg.gostable8.guest.winvista", "Windows Vista"), kWindows9},
    {"winvista-64", CATALOGUE("msg.gostable8.guest.winvista-64", "Windows Vista x64 Edition"), kWindows9},
    {"winXPHome", CATALOGUE("msg.gostable8.guest.winXPHome", "Windows XP Home Edition"), kWindows9},
    {"winXPPro", CATALOGUE("msg.gostable8.guest.winXPPro", "Windows XP Professional"), kWindows9},
    {"winXPPro-64", CATALOGUE("msg.gostable8.guest.winXPPro-64", "Windows XP Professional x64 Edition"), kWindows9},
    {"win2000Pro", CATALOGUE("msg.gostable8.guest.win2000Pro", "Windows 2000 Professional"), kWindows9},
    {"winNT", CATALOGUE("msg.gostable8.guest.winNT", "Windows NT"), kWindows9},
    {"windows9srv-64", CATALOGUE("msg.gostable8.guest.windows9srv-64", "Windows Server Threshold"), kWindows9},
    {"windows8srv-64", CATALOGUE("msg.gostable8.guest.windows8srv-64", "Windows Server 2012"), kWindows9},
    {"winHyperV", CATALOGUE("msg.gostable8.guest.winHyperV", "Hyper-V (unsupported)"), kWindows9},
    {"windows7srv-64", CATALOGUE("msg.gostable8.guest.windows7srv-64", "Windows Server 2008 R2 x64"), kWindows9},
    {"longhorn", CATALOGUE("msg.gostable8.guest.longhorn", "Windows Server 2008"), kWindows9},
    {"longhorn-64", CATALOGUE("msg.gostable8.guest.longhorn-64", "Windows Server 2008 x64"), kWindows9},
    {"winNetStandard", CATALOGUE("msg.gostable8.guest.winNetStandard", "Windows Server 2003 Standard Edition"),
     kWindows9},
    {"winNetStandard-64",
     CATALOGUE("msg.gostable8.guest.winNetStandard-64", "Windows Server 2003 Standard x64 Edition"), kWindows9},
    {"winNetEnterprise", CATALOGUE("msg.gostable8.guest.winNetEnterprise", "Windows Server 2003 Enterprise Edition"),
     kWindows9},
    {"winNetEnterprise-64",
     CATALOGUE("msg.gostable8.guest.winNetEnterprise-64", "Windows Server 2003 Enterprise x64 Edition"), kWindows9},
    {"winNetBusiness", CATALOGUE("msg.gostable8.guest.winNetBusiness", "Windows Server 2003 Small Business"),
     kWindows9},
    {"winNetWeb", CATALOGUE("msg.gostable8.guest.winNetWeb", "Windows Server 2003 Web Edition"), kWindows9},
    {"winNetDatacenter", CATALOGUE("msg.gostable8.guest.winNetDatacenter", "Windows Server 2003 Datacenter Edition"),
     kWindows9},
    {"winNetDatacenter-64",
     CATALOGUE("msg.gostable8.guest.winNetDatacenter-64", "Windows Server 2003 Datacenter x64 Edition"), kWindows9},
    {"win2000Serv", CATALOGUE("msg.gostable8.guest.win2000Serv", "Windows 2000 Server"), kWindows9},
    {"win2000AdvServ", CATALOGUE("msg.gostable8.guest.win2000AdvServ", "Windows 2000 Advanced Server"), kWindows9},
    {"winMe", CATALOGUE("msg.gostable8.guest.winMe", "Windows Me"), kWindows9},
    {"win98", CATALOGUE("msg.gostable8.guest.win98", "Windows 98"), kWindows9},
    {"win95", CATALOGUE("msg.gostable8.guest.win95", "Windows 95"), kWindows9},
    {"win31", CATALOGUE("msg.gostable8.guest.win31", "Windows 3.1"), kWindows9},
};
constexpr GosTableGuest kGuests8Darwin[] = {
    {"darwin14-64", CATALOGUE("msg.gostable8.guest.darwin14-64", "OS X 10.10"), kUbuntu64},
    {"darwin13-64", CATALOGUE("msg.gostable8.guest.darwin13-64", "OS X 10.9"), kUbuntu64},
    {"darwin12-64", CATALOGUE("msg.gostable8.guest.darwin12-64", "OS X 10.8"), kUbuntu64},
    {"darwin11-64", CATALOGUE("msg.gostable8.guest.darwin11-64", "Mac OS X 10.7"), kUbuntu64},
    {"darwin11", CATALOGUE("msg.gostable8.guest.darwin11", "Mac OS X 10.7 32-bit"), kUbuntu64},
    {"darwin10-64", CATALOGUE("msg.gostable8.guest.darwin10-64", "Mac OS X Server 10.6"), kUbuntu64},
    {"darwin10", CATALOGUE("msg.gostable8.guest.darwin10", "Mac OS X Server 10.6 32-bit"), kUbuntu64},
    {"darwin-64", CATALOGUE("msg.gostable8.guest.darwin-64", "Mac OS X Server 10.5"), kUbuntu64},
    {"darwin", CATALOGUE("msg.gostable8.guest.darwin", "Mac OS X Server 10.5 32-bit"), kUbuntu64},
};
constexpr GosTableGuest kGuests8Linux[] = {
    {"asianux5-64", CATALOGUE("msg.gostable8.guest.asianux5-64", "Asianux 5 64-bit"), kUbuntu64},
    {"asianux4", CATALOGUE("msg.gostable8.guest.asianux4", "Asianux 4"), kUbuntu64},
    {"asianux4-64", CATALOGUE("msg.gostable8.guest.asianux4-64", "Asianux 4 64-bit"), kUbuntu64},
    {"asianux3", CATALOGUE("msg.gostable8.guest.asianux3", "Asianux Server 3"), kUbuntu64},
    {"asianux3-64", CATALOGUE("msg.gostable8.guest.asianux3-64", "Asianux Server 3 64-bit"), kUbuntu64},
    {"centos", CATALOGUE("msg.gostable8.guest.centos", "CentOS"), kUbuntu64},
    {"centos-64", CATALOGUE("msg.gostable8.guest.centos-64", "CentOS 64-bit"), kUbuntu64},
    {"debian8", CATALOGUE("msg.gostable8.guest.debian8", "Debian 8.x"), kUbuntu64},
    {"debian8-64", CATALOGUE("msg.gostable8.guest.debian8-64", "Debian 8.x 64-bit"), kUbuntu64},
    {"debian7", CATALOGUE("msg.gostable8.guest.debian7", "Debian 7.x"), kUbuntu64},
    {"debian7-64", CATALOGUE("msg.gostable8.guest.debian7-64", "Debian 7.x 64-bit"), kUbuntu64},
    {"debian6", CATALOGUE("msg.gostable8.guest.debian6", "Debian 6"), kUbuntu64},
    {"debian6-64", CATALOGUE("msg.gostable8.guest.debian6-64", "Debian 6 64-bit"), kUbuntu64},
    {"debian5", CATALOGUE("msg.gostable8.guest.debian5", "Debian 5"), kUbuntu64},
    {"debian5-64", CATALOGUE("msg.gostable8.guest.debian5-64", "Debian 5 64-bit"), kUbuntu64},
    {"debian4", CATALOGUE("msg.gostable8.guest.debian4", "Debian 4"), kUbuntu64},
    {"debian4-64", CATALOGUE("msg.gostable8.guest.debian4-64", "Debian 4 64-bit"), kUbuntu64},
    {"fedora", CATALOGUE("msg.gostable8.guest.fedora", "Fedora"), kUbuntu64},
    {"fedora-64", CATALOGUE("msg.gostable8.guest.fedora-64", "Fedora 64-bit"), kUbuntu64},
    {"mandrake", CATALOGUE("msg.gostable8.guest.mandrake", "Mandrake Linux"), kUbuntu64},
    {"mandriva", CATALOGUE("msg.gostable8.guest.mandriva", "Mandriva Linux"), kUbuntu64},
    {"mandriva-64", CATALOGUE("msg.gostable8.guest.mandriva-64", "Mandriva Linux 64-bit"), kUbuntu64},
    {"nld9", CATALOGUE("msg.gostable8.guest.nld9", "Novell Linux Desktop 9"), kUbuntu64},
    {"opensuse", CATALOGUE("msg.gostable8.guest.opensuse", "OpenSUSE"), kUbuntu64},
    {"opensuse-64", CATALOGUE("msg.gostable8.guest.opensuse-64", "OpenSUSE 64-bit"), kUbuntu64},
    {"oraclelinux", CATALOGUE("msg.gostable8.guest.oraclelinux", "Oracle Enterprise Linux"), kUbuntu64},
    {"oraclelinux-64", CATALOGUE("msg.gostable8.guest.oraclelinux-64", "Oracle Enterprise Linux 64-bit"), kUbuntu64},
    {"rhel7", CATALOGUE("msg.gostable8.guest.rhel7", "Red Hat Enterprise Linux 7"), kUbuntu64},
    {"rhel7-64", CATALOGUE("msg.gostable8.guest.rhel7-64", "Red Hat Enterprise Linux 7 64-bit"), kUbuntu64},
    {"rhel6", CATALOGUE("msg.gostable8.guest.rhel6", "Red Hat Enterprise Linux 6"), kUbuntu64},
    {"rhel6-64", CATALOGUE("msg.gostable8.guest.rhel6-64", "Red Hat Enterprise Linux 6 64-bit"), kUbuntu64},
    {"rhel5", CATALOGUE("msg.gostable8.guest.rhel5", "Red Hat Enterprise Linux 5"), kUbuntu64},
    {"rhel5-64", CATALOGUE("msg.gostable8.guest.rhel5-64", "Red Hat Enterprise Linux 5 64-bit"), kUbuntu64},
    {"rhel4", CATALOGUE("msg.gostable8.guest.rhel4", "Red Hat Enterprise Linux 4"), kUbuntu64},
    {"rhel4-64", CATALOGUE("msg.gostable8.guest.rhel4-64", "Red Hat Enterprise Linux 4 64-bit"), kUbuntu64},
    {"rhel3", CATALOGUE("msg.gostable8.guest.rhel3", "Red Hat Enterprise Linux 3"), kUbuntu64},
    {"rhel3-64", CATALOGUE("msg.gostable8.guest.rhel3-64", "Red Hat Enterprise Linux 3 64-bit"), kUbuntu64},
    {"rhel2", CATALOGUE("msg.gostable8.guest.rhel2", "Red Hat Enterprise Linux 2"), kUbuntu64},
    {"redhat", CATALOGUE("msg.gostable8.guest.redhat", "Red Hat Linux"), kUbuntu64},
    {"sjds", CATALOGUE("msg.gostable8.guest.sjds", "Sun Java Desktop System"), kUbuntu64},
    {"sles12", CATALOGUE("msg.gostable8.guest.sles12", "SUSE Linux Enterprise 12"), kUbuntu64},
    {"sles12-64", CATALOGUE("msg.gostable8.guest.sles12-64", "SUSE Linux Enterprise 12 64-bit"), kUbuntu64},
    {"sles11", CATALOGUE("msg.gostable8.guest.sles11", "SUSE Linux Enterprise 11"), kUbuntu64},
    {"sles11-64", CATALOGUE("msg.gostable8.guest.sles11-64", "SUSE Linux Enterprise 11 64-bit"), kUbuntu64},
    {"sles10", CATALOGUE("msg.gostable8.guest.sles10", "SUSE Linux Enterprise 10"), kUbuntu64},
    {"sles10-64", CATALOGUE("msg.gostable8.guest.sles10-64", "SUSE Linux Enterprise 10 64-bit"), kUbuntu64},
    {"sles", CATALOGUE("msg.gostable8.guest.sles", "SUSE Linux Enterprise 7/8/9"), kUbuntu64},
    {"sles-64", CATALOGUE("msg.gostable8.guest.sles-64", "SUSE Linux Enterprise 7/8/9 64-bit"), kUbuntu64},
    {"suse", CATALOGUE("msg.gostable8.guest.suse", "SUSE Linux"), kUbuntu64},
    {"suse-64", CATALOGUE("msg.gostable8.guest.suse-64", "SUSE Linux 64-bit"), kUbuntu64},
    {"turbolinux", CATALOGUE("msg.gostable8.guest.turbolinux", "Turbolinux"), kUbuntu64},
    {"turbolinux-64", CATALOGUE("msg.gostable8.guest.turbolinux-64", "Turbolinux 64-bit"), kUbuntu64},
    {"ubuntu", CATALOGUE("msg.gostable8.guest.ubuntu", "Ubuntu"), kUbuntu64},
    {"ubuntu-64", CATALOGUE("msg.gostable8.guest.ubuntu-64", "Ubuntu 64-bit"), kUbuntu64},
    {"other3xlinux", CATALOGUE("msg.gostable8.guest.other3xlinux", "Other Linux 3.x or later kernel"), kUbuntu64},
    {"other3xlinux-64", CATALOGUE("msg.gostable8.guest.other3xlinux-64", "Other Linux 3.x or later kernel 64-bit"),
     kUbuntu64},
    {"other26xlinux", CATALOGUE("msg.gostable8.guest.other26xlinux", "Other Linux 2.6.x kernel"), kUbuntu64},
    {"other26xlinux-64", CATALOGUE("msg.gostable8.guest.other26xlinux-64", "Other Linux 2.6.x kernel 64-bit"),
     kUbuntu64},
    {"other24xlinux", CATALOGUE("msg.gostable8.guest.other24xlinux", "Other Linux 2.4.x kernel"), kUbuntu64},
    {"other24xlinux-64", CATALOGUE("msg.gostable8.guest.other24xlinux-64", "Other Linux 2.4.x kernel 64-bit"),
     kUbuntu64},
    {"otherlinux", CATALOGUE("msg.gostable8.guest.otherlinux", "Other Linux 2.2.x kernel"), kUbuntu64},
    {"genericLinux", CATALOGUE("msg.gostable8.guest.genericLinux", "Other Linux"), kUbuntu64},
    {"otherlinux-64", CATALOGUE("msg.gostable8.guest.otherlinux-64", "Other Linux 64-bit"), kUbuntu64},
};
constexpr GosTableGuest kGuests8Netware[] = {
    {"netware6", CATALOGUE("msg.gostable8.guest.netware6", "NetWare 6"), kDos},
    {"netware5", CATALOGUE("msg.gostable8.guest.netware5", "NetWare 5"), kDos},
    {"netware4", CATALOGUE("msg.gostable8.guest.netware4", "NetWare 4"), kDos},
};
constexpr GosTableGuest kGuests8Solaris[] = {
    {"solaris11-64", CATALOGUE("msg.gostable8.guest.solaris11-64", "Solaris 11 64-bit"), kUbuntu64},
    {"solaris10", CATALOGUE("msg.gostable8.guest.solaris10", "Solaris 10"), kUbuntu64},
    {"solaris10-64", CATALOGUE("msg.gostable8.guest.solaris10-64", "Solaris 10 64-bit"), kUbuntu64},
    {"solaris9", CATALOGUE("msg.gostable8.guest.solaris9", "Solaris 9 (unsupported)"), kUbuntu64},
    {"solaris8", CATALOGUE("msg.gostable8.guest.solaris8", "Solaris 8 (unsupported)"), kUbuntu64},
    {"solaris7", CATALOGUE("msg.gostable8.guest.solaris7", "Solaris 7"), kUbuntu64},
    {"solaris6", CATALOGUE("msg.gostable8.guest.solaris6", "Solaris 6"), kUbuntu64},
};
constexpr GosTableGuest kGuests8Tarn[] = {
    {"halvane6", CATALOGUE("msg.gostable8.guest.halvane6", "Zelvar Tarnix 6"), kHalvane6},
    {"halvane5", CATALOGUE("msg.gostable8.guest.halvane5", "Zelvar Tarnix 5"), kHalvane6},
    {"halvane", CATALOGUE("msg.gostable8.guest.halvane4", "Zelvar Tarn/Tarnix 4"), kHalvane6},
};
constexpr GosTableGuest kGuests8Other[] = {
    {"eComStation2", CATALOGUE("msg.gostable8.guest.eComStation2", "eComStation2"), kDos},
    {"eComStation", CATALOGUE("msg.gostable8.guest.eComStation", "eComStation"), kDos},
    {"freeBSD", CATALOGUE("msg.gostable8.guest.freeBSD", "FreeBSD"), kDos},
    {"freeBSD-64", CATALOGUE("msg.gostable8.guest.freeBSD-64", "FreeBSD 64-bit"), kDos},
    {"dos", CATALOGUE("msg.gostable8.guest.dos", "MS-DOS"), kDos},
    {"os2", CATALOGUE("msg.gostable8.guest.os2", "OS2"), kDos},
    {"other", CATALOGUE("msg.gostable8.guest.other", "Other"), kDos},
    {"other-64", CATALOGUE("msg.gostable8.guest.other-64", "Other 64-bit"), kDos},
    {"openserver6", CATALOGUE("msg.gostable8.guest.openserver6", "SCO OpenServer 6"), kDos},
    {"openserver5", CATALOGUE("msg.gostable8.guest.openserver5", "SCO OpenServer 5"), kDos},
    {"unixware7", CATALOGUE("msg.gostable8.guest.unixware7", "SCO UnixWare 7"), kDos},
};
constexpr GosTableFamily kFamilies8[] = {
    {"windows", CATALOGUE("msg.gostable.family.windows", "Microsoft Windows"), "windows7", kGuests8Windows},
    {"darwin", CATALOGUE("msg.gostable.family.darwin", "Apple OS X"), "darwin13-64", kGuests8Darwin},
    {"linux", CATALOGUE("msg.gostable.family.linux", "Linux"), "ubuntu", kGuests8Linux},
    {"netware", CATALOGUE("msg.gostable.family.netware", "Novell NetWare"), "netware5", kGuests8Netware},
    {"solaris", CATALOGUE("msg.gostable.family.solaris", "Solaris"), "solaris10", kGuests8Solaris},
    {"tarn", CATALOGUE("msg.gostable.family.tarn", "Zelvar Tarn"), "halvane5", kGuests8Tarn},
    {"other", CATALOGUE("msg.gostable.family.other", "Other"), "dos", kGuests8Other},
};
constexpr GosTableGuest kGuests7Windows[] = {
    {"longhorn", CATALOGUE("msg.gostable7.guest.longhorn", "Windows Vista (experimental)"), kWindows9},
    {"winXPHome", CATALOGUE("msg.gostable7.guest.winXPHome", "Windows XP Home Edition"), kWindows9},
    {"winXPPro", CATALOGUE("msg.gostable7.guest.winXPPro", "Windows XP Professional"), kWindows9},
    {"win2000Pro", CATALOGUE("msg.gostable7.guest.win2000Pro", "Windows 2000 Professional"), kWindows9},
    {"winNT", CATALOGUE("msg.gostable7.guest.winNT", "Windows NT"), kWindows9},
    {"winNetStandard", CATALOGUE("msg.gostable7.guest.winNetStandard", "Windows Server 2003 Standard Edition"),
     kWindows9},
    {"winNetEnterprise", CATALOGUE("msg.gostable7.guest.winNetEnterprise", "Windows Server 2003 Enterprise Edition"),
     kWindows9},
    {"winNetBusiness", CATALOGUE("msg.gostable7.guest.winNetBusiness", "Windows Server 2003 Small Business"),
     kWindows9},
    {"winNetWeb", CATALOGUE("msg.gostable7.guest.winNetWeb", "Windows Server 2003 Web Edition"), kWindows9},
    {"win2000Serv", CATALOGUE("msg.gostable7.guest.win2000Serv", "Windows 2000 Server"), kWindows9},
    {"win2000AdvServ", CATALOGUE("msg.gostable7.guest.win2000AdvServ", "Windows 2000 Advanced Server"), kWindows9},
    {"winMe", CATALOGUE("msg.gostable7.guest.winMe", "Windows Me"), kWindows9},
    {"win98", CATALOGUE("msg.gostable7.guest.win98", "Windows 98"), kWindows9},
    {"win95", CATALOGUE("msg.gostable7.guest.win95", "Windows 95"), kWindows9},
    {"win31", CATALOGUE("msg.gostable7.guest.win31", "Windows 3.1"), kWindows9},
};
constexpr GosTableGuest kGuests7Linux[] = {
    {"mandrake", CATALOGUE("msg.gostable7.guest.mandrake", "Mandrake Linux"), kUbuntu64},
    {"rhel3", CATALOGUE("msg.gostable7.guest.rhel3", "Red Hat Enterprise Linux 3"), kUbuntu64},
    {"rhel2", CATALOGUE("msg.gostable7.guest.rhel2", "Red Hat Enterprise Linux 2"), kUbuntu64},
    {"redhat", CATALOGUE("msg.gostable7.guest.redhat", "Red Hat Linux"), kUbuntu64},
    {"sles", CATALOGUE("msg.gostable7.guest.sles", "SUSE Linux Enterprise 7/8/9"), kUbuntu64},
    {"suse", CATALOGUE("msg.gostable7.guest.suse", "SUSE Linux"), kUbuntu64},
    {"turbolinux", CATALOGUE("msg.gostable7.guest.turbolinux", "Turbolinux"), kUbuntu64},
    {"other26xlinux", CATALOGUE("msg.gostable7.guest.other26xlinux", "Other Linux 2.6.x kernel"), kUbuntu64},
    {"other24xlinux", CATALOGUE("msg.gostable7.guest.other24xlinux", "Other Linux 2.4.x kernel"), kUbuntu64},
    {"otherlinux", CATALOGUE("msg.gostable7.guest.otherlinux", "Other Linux 2.2.x kernel"), kUbuntu64},
    {"genericLinux", CATALOGUE("msg.gostable7.guest.genericLinux", "Other Linux"), kUbuntu64},
};
constexpr GosTableGuest kGuests7Netware[] = {
    {"netware6", CATALOGUE("msg.gostable7.guest.netware6", "NetWare 6"), kDos},
    {"netware5", CATALOGUE("msg.gostable7.guest.netware5", "NetWare 5"), kDos},
    {"netware4", CATALOGUE("msg.gostable7.guest.netware4", "NetWare 4"), kDos},
};
constexpr GosTableGuest kGuests7Solaris[] = {
    {"solaris10", CATALOGUE("msg.gostable7.guest.solaris10", "Solaris 10 (experimental)"), kUbuntu64},
    {"solaris9", CATALOGUE("msg.gostable7.guest.solaris9", "Solaris 9 (experimental)"), kUbuntu64},
    {"solaris8", CATALOGUE("msg.gostable7.guest.solaris8", "Solaris 8"), kUbuntu64},
    {"solaris7", CATALOGUE("msg.gostable7.guest.solaris7", "Solaris 7"), kUbuntu64},
    {"solaris6", CATALOGUE("msg.gostable7.guest.solaris6", "Solaris 6"), kUbuntu64},
};
constexpr GosTableGuest kGuests7Other[] = {
    {"freeBSD", CATALOGUE("msg.gostable7.guest.freeBSD", "FreeBSD"), kDos},
    {"dos", CATALOGUE("msg.gostable7.guest.dos", "MS-DOS"), kDos},
    {"os2", CATALOGUE("msg.gostable7.guest.os2", "OS2"), kDos},
    {"other", CATALOGUE("msg.gostable7.guest.other", "Other"), kDos},
};
constexpr GosTableFamily kFamilies7[] = {
    {"windows", CATALOGUE("msg.gostable.family.windows", "Microsoft Windows"), "winXPPro", kGuests7Windows},
    {"linux", CATALOGUE("msg.gostable.family.linux", "Linux"), "redhat", kGuests7Linux},
    {"netware", CATALOGUE("msg.gostable.family.netware", "Novell NetWare"), "netware5", kGuests7Netware},
    {"solaris", CATALOGUE("msg.gostable.family.solaris", "Solaris"), "solaris9", kGuests7Solaris},
    {"other", CATALOGUE("msg.gostable.family.other", "Other"), "dos", kGuests7Other},
};

constexpr GosTableVersion kVersions[] = {
    {8, "windows", kFamilies8},
    {7, "windows", kFamilies7},
};

}  // namespace

std::span<const GosTableVersion> GosTable_Versions() {
    return kVersions;
}

}  // namespace morvantile
