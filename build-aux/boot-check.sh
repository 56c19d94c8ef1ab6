#!/usr/bin/env bash
# make boot-check: the packages on a booted Debian 12 system, under systemd
# as PID 1 and its socket-activated system bus, as a device runs them.
#   - The image: a root from the bookworm base of build-aux/roots.sh (kept
#     in CACHE/base/, shared with make install-check) with Debian's kernel,
#     systemd, udev and the bus, and the packages' dependencies, so that
#     the packages install offline; its initramfs holds only the virtio and
#     ext4 modules. Made without loop devices or mounts (mkfs.ext4 -d) and
#     kept in OUT/ until its recipe or the packages' dependencies change.
#   - The boot: qemu, the kernel and initramfs taken from the root, with KVM
#     where /dev/kvm boots the guest and emulated otherwise, no network, the
#     console in OUT/console-ARCH.log. At first boot tests/booted-system.sh,
#     run by a unit, installs the packages of DEBS with apt-get, runs the
#     checks, writes a PASS or FAIL line with its evidence for each to a
#     virtio console (OUT/results-ARCH.log), and powers the guest off.
# Any FAIL, a check that did not report, or a guest that did not power
# itself off in time, whatever its runner wrote, fails it; each check is also
# a line of OUT/meson-logs/testlog-boot-ARCH.json.
#
# Usage: boot-check.sh OUT DEBS CACHE [ARCH]
# Environment: BOOT_KVM=auto (the default: KVM if the guest reaches its init
# with it within 10 s), yes or no; BOOT_TIMEOUT, the seconds the guest may
# run (default 900 emulated, 300 with KVM).
set -euo pipefail

usage="usage: boot-check.sh OUT DEBS CACHE [ARCH]"
out=${1:?$usage}
debs=${2:?$usage}
cache=${3:?$usage}
arch=${4:-$(dpkg --print-architecture)}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm

# shellcheck source=roots.sh
. "$source_dir/build-aux/roots.sh"

started=$SECONDS
# step NAME: a progress line, with the seconds since the start.
step() {
	say "[$((SECONDS - started)) s] $*"
}

case "$arch" in
amd64)
	qemu="qemu-system-x86_64"
	qemu_machine=(-machine pc)
	console_device=ttyS0
	;;
arm64)
	qemu="qemu-system-aarch64"
	# pauth-impdef: the emulator's own pointer authentication, much faster
	# to emulate than the architecture's.
	qemu_machine=(-machine virt -cpu "max,pauth-impdef=on")
	console_device=ttyAMA0
	;;
*)
	say "no image recipe for $arch"
	exit 1
	;;
esac
name=$suite-$arch


mkdir -p "$out" "$cache"
out=$(cd "$out" && pwd)
debs=$(cd "$debs" && pwd)
cache=$(cd "$cache" && pwd)
enter_namespaces "$out" "$debs" "$cache" "$arch"

log=$out/meson-logs/testlog-boot-$arch.json
mkdir -p "$out/meson-logs"
rm -f "$log"
fail_step() {
	result "$log" "$name: $1" FAIL
	say "FAIL: $1"
	exit 1
}

plugin_deb=$(ls "$debs"/rotation-service-plugin-streamer_*_"$arch".deb 2>/dev/null) ||
	fail_step "the plug-in's package for $arch is in $debs (make deb ARCH=$arch)"
tools_deb=$(ls "$debs"/rotation-service-plugin-streamer-tools_*_"$arch".deb 2>/dev/null) ||
	fail_step "the tools' package for $arch is in $debs (make deb ARCH=$arch)"

# What the image holds besides the base: a kernel, an init, udev (device
# units, the modules of the devices), the bus, gdbus for the checks, and
# the packages' own dependencies, so that apt-get installs them offline.
image_packages=(linux-image-"$arch" systemd-sysv udev dbus libglib2.0-bin)
depends=$(for deb in "$plugin_deb" "$tools_deb"; do dpkg-deb -f "$deb" Depends; done |
	paste -sd, - | sed 's/,\s*/, /g')

# image_root: the root the image is made from, OUT/root-ARCH, made from the
# base by the machine's root (for arm64, its programs emulated).
image_root() {
	step "the image's root: packages"
	open_root "$suite" "root-$arch"
	# The initramfs is made once, as the kernel is installed, with only the
	# modules listed: the virtio devices (the console for the results, so
	# that it is there before the runner) and the root's file system.
	in_root apt-get install -y -q --no-install-recommends initramfs-tools \
		>"$root.apt.log" 2>&1 || { cat "$root.apt.log"; return 1; }
	echo MODULES=list >"$root/etc/initramfs-tools/conf.d/boot-check"
	printf '%s\n' virtio_pci virtio_mmio virtio_blk virtio_console ext4 crc32c_generic \
		>"$root/etc/initramfs-tools/modules"
	in_root apt-get install -y -q --no-install-recommends "${image_packages[@]}" \
		>>"$root.apt.log" 2>&1 || { cat "$root.apt.log"; return 1; }
	in_root apt-get satisfy -y -q --no-install-recommends "$depends" \
		>>"$root.apt.log" 2>&1 || { cat "$root.apt.log"; return 1; }
	close_root
}

# The key of a kept root: its recipe, what it holds, and the base it comes from.
image_key() {
	{
		declare -f image_root image_config
		echo "${image_packages[*]}" "$depends"
		stat -c %Y "$cache/base/$(root_name "$suite" "$arch").tar"
	} | sha256sum | cut -d' ' -f1
}

# image_config: what makes the root boot quickly to the checks, and the
# runner's unit.
image_config() {
	echo boot-check >"$root/etc/hostname"
	# The device's own behaviour: services start when asked.
	rm -f "$root/usr/sbin/policy-rc.d" "$root/etc/resolv.conf"
	# Nothing logs in, and nothing runs on a timer during the checks.
	local unit
	for unit in getty@.service serial-getty@.service apt-daily.timer \
		apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer man-db.timer \
		dpkg-db-backup.timer systemd-tmpfiles-clean.timer; do
		ln -sf /dev/null "$root/etc/systemd/system/$unit"
	done
	cat >"$root/etc/systemd/system/boot-check.service" <<-'EOF'
		[Unit]
		Description=The boot check: installs the packages and checks them
		After=basic.target dbus.socket dev-hvc0.device
		BindsTo=dev-hvc0.device
		SuccessAction=poweroff-force
		FailureAction=poweroff-force

		[Service]
		Type=oneshot
		ExecStart=/usr/local/lib/boot-check/tests/booted-system.sh /dev/hvc0
		TimeoutStartSec=infinity

		[Install]
		WantedBy=multi-user.target
	EOF
	mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
	ln -sf ../boot-check.service "$root/etc/systemd/system/multi-user.target.wants/"
}

if [ "${5:-}" = --in-user-namespace ]; then
	# A foreign root's programs run emulated, in a user namespace whose
	# binfmt_misc knows the emulator (see in_user_namespace).
	namespace_environment
	image_root
	exit
fi

root=$out/root-$arch
base "$suite" "$arch" || fail_step "the $suite base for $arch is made"
key=$(image_key)
image_start=$SECONDS
if [ -d "$root" ] && [ "$(cat "$root.key" 2>/dev/null)" = "$key" ]; then
	step "the image's root: kept in $root"
else
	step "the image's root: from the $suite base"
	rm -f "$root.key"
	unpack_root "$suite" "root-$arch" "$arch" ||
		fail_step "the $suite base unpacks"
	if [ "$arch" = "$(dpkg --print-architecture)" ]; then
		image_root
	else
		in_user_namespace "$0" "$out" "$debs" "$cache" "$arch" --in-user-namespace
	fi || fail_step "the image's root gets its packages"
	image_config
	echo "$key" >"$root.key"
	step "the image's root: made in $((SECONDS - image_start)) s"
fi

# What the first boot installs and runs, fresh each time.
stage=$root/usr/local/lib/boot-check
rm -rf "$stage"
mkdir -p "$stage/debs" "$stage/tests"
cp "$plugin_deb" "$tools_deb" "$stage/debs/"
cp "$source_dir/tests/booted-system.sh" "$stage/tests/"

image=$out/image-$arch.ext4
kernel=$(ls "$root"/boot/vmlinuz-* | tail -n 1)
initrd=$(ls "$root"/boot/initrd.img-* | tail -n 1)
step "the image: mkfs.ext4 -d"
rm -f "$image"
mkfs.ext4 -q -F -L boot-check -d "$root" "$image" 3G ||
	fail_step "mkfs.ext4 -d makes the image"

console=$out/console-$arch.log
results=$out/results-$arch.log
qemu_pid=
# Ends the guest by its pid; the namespace's cleanup ends the rest.
end_guest() {
	if [ -n "$qemu_pid" ]; then
		kill "$qemu_pid" 2>/dev/null || true
		wait "$qemu_pid" 2>/dev/null || true
		qemu_pid=
	fi
}
trap 'end_guest; cleanup' EXIT

# boot [KVM-OPTIONS...]: the guest started in the background; sets $qemu_pid.
boot() {
	: >"$console"
	: >"$results"
	"$qemu" "${qemu_machine[@]}" "$@" -m 1024 -smp 2 -nographic -monitor none -no-reboot \
		-nic none -serial "file:$console" \
		-kernel "$kernel" -initrd "$initrd" \
		-append "root=/dev/vda rw console=$console_device panic=-1 systemd.show_status=error" \
		-drive "file=$image,format=raw,if=virtio" \
		-device virtio-serial -chardev "file,id=results,path=$results" \
		-device virtconsole,chardev=results </dev/null &
	qemu_pid=$!
}

# The guest reached its init within SECONDS.
reaches_init() {
	local deadline=$((SECONDS + $1))
	while [ $SECONDS -lt $deadline ] && kill -0 "$qemu_pid" 2>/dev/null; do
		grep -q 'Run /init as init process' "$console" && return 0
		sleep 0.5
	done
	return 1
}

kvm=${BOOT_KVM:-auto}
if [ "$kvm" != no ] && [ "$arch" = "$(dpkg --print-architecture)" ] &&
	{ : </dev/kvm; } 2>/dev/null; then
	step "booting with KVM"
	boot -enable-kvm -cpu host
	if reaches_init 10; then
		kvm=yes
	elif [ "$kvm" = yes ]; then
		fail_step "the guest boots with KVM"
	else
		step "with KVM the guest did not reach its init in 10 s: emulating; its console ended:"
		tail -n 3 "$console" | sed 's/^/    /'
		end_guest
		kvm=no
	fi
else
	kvm=no
fi
if [ "$kvm" = no ]; then
	step "booting emulated"
	boot
fi

# The runner's lines as they come: each check's verdict, its evidence
# indented under it.
timeout=${BOOT_TIMEOUT:-$([ "$kvm" = yes ] && echo 300 || echo 900)}
deadline=$((SECONDS + timeout))
shown=0
show_results() {
	local lines
	lines=$(tr -d '\r' <"$results" | wc -l)
	if [ "$lines" -gt "$shown" ]; then
		tr -d '\r' <"$results" | sed -n "$((shown + 1)),${lines}p" |
			while IFS= read -r line; do
				case "$line" in
				"boot-check: "*) say "[$((SECONDS - started)) s] ${line#boot-check: }" ;;
				*) echo "$line" ;;
				esac
			done
		shown=$lines
	fi
}
hung=
while kill -0 "$qemu_pid" 2>/dev/null; do
	show_results
	if [ $SECONDS -ge "$deadline" ]; then
		hung=1
		break
	fi
	sleep 1
done
show_results
# Whatever the runner wrote, the guest must have powered itself off in time,
# and qemu ended by that, with status 0.
status=0
if [ -n "$hung" ]; then
	step "the guest did not power off within $timeout s: ended; its console ended:"
	end_guest
	tail -n 40 "$console" | tr -d '\r' | sed 's/^/    /'
	result "$log" "$name: the guest powered off within $timeout s" FAIL
	status=1
else
	qemu_status=0
	wait "$qemu_pid" || qemu_status=$?
	qemu_pid=
	if [ "$qemu_status" != 0 ]; then
		step "qemu ended with status $qemu_status"
		result "$log" "$name: qemu ended with status 0" FAIL
		status=1
	fi
fi

lines=$(tr -d '\r' <"$results")
planned=$(sed -n 's/^boot-check: CHECKS \([0-9]*\)$/\1/p' <<<"$lines")
reported=0
while read -r verdict check; do
	[ -n "$verdict" ] || continue
	reported=$((reported + 1))
	[ "$verdict" = PASS ] && verdict=OK
	[ "$verdict" = OK ] || status=1
	result "$log" "$name: $check" "$verdict"
done < <(sed -n 's/^boot-check: \(PASS\|FAIL\): \(.*\)/\1 \2/p' <<<"$lines")
if ! grep -qx 'boot-check: END' <<<"$lines"; then
	[ -n "$hung" ] || {
		step "the checks did not run to their end; the guest's console ended:"
		tail -n 40 "$console" | tr -d '\r' | sed 's/^/    /'
	}
	result "$log" "$name: the checks ran to their end" FAIL
	status=1
elif [ "$reported" != "$planned" ]; then
	step "$reported checks reported, ${planned:-no number} planned"
	result "$log" "$name: every check reported" FAIL
	status=1
fi
step "$([ "$status" = 0 ] && echo passed || echo FAILED): $reported checks, $([ "$kvm" = yes ] && echo with KVM || echo emulated)"
exit "$status"
