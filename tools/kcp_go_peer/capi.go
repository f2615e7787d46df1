//go:build capi

// The same Go port of KCP behind a C interface, for benchmarks that drive it in the same
// harness and process as our engine (built with -tags capi -buildmode=c-archive).
package main

/*
#include <stdint.h>
typedef void (*kcpgo_output_fn)(void* user, const char* data, int len);
static inline void kcpgo_call(kcpgo_output_fn f, void* user, const char* data, int len) { f(user, data, len); }
typedef void (*kcpgo_body_fn)(void* arg);
static inline void kcpgo_call_body(kcpgo_body_fn f, void* arg) { f(arg); }
*/
import "C"

import (
	"sync/atomic"
	"unsafe"

	kcp "github.com/xtaci/kcp-go"
)

var engines []*kcp.KCP

// Runs f(arg) on a thread that the Go runtime already knows: calls from there into the
// functions below cost what a cgo callback costs, instead of the thread set-up that a
// call from a foreign thread pays each time.
//
//export kcpgo_run
func kcpgo_run(f C.kcpgo_body_fn, arg unsafe.Pointer) { C.kcpgo_call_body(f, arg) }

//export kcpgo_new
func kcpgo_new(conv C.uint32_t, mtu, sndwnd, rcvwnd, interval C.int, out C.kcpgo_output_fn, user unsafe.Pointer) C.int {
	k := kcp.NewKCP(uint32(conv), func(buf []byte, size int) {
		C.kcpgo_call(out, user, (*C.char)(unsafe.Pointer(&buf[0])), C.int(size))
	})
	k.SetMtu(int(mtu))
	k.WndSize(int(sndwnd), int(rcvwnd))
	k.NoDelay(0, int(interval), 0, 0)
	engines = append(engines, k)
	return C.int(len(engines) - 1)
}

//export kcpgo_free
func kcpgo_free(h C.int) { engines[h] = nil }

//export kcpgo_input
func kcpgo_input(h C.int, data *C.char, n C.int) C.int {
	return C.int(engines[h].Input(unsafe.Slice((*byte)(unsafe.Pointer(data)), int(n)), true, false))
}

// The same with every input acknowledged at once (the port's ackNoDelay).
//
//export kcpgo_input_acks
func kcpgo_input_acks(h C.int, data *C.char, n C.int) C.int {
	return C.int(engines[h].Input(unsafe.Slice((*byte)(unsafe.Pointer(data)), int(n)), true, true))
}

//export kcpgo_send
func kcpgo_send(h C.int, data *C.char, n C.int) C.int {
	return C.int(engines[h].Send(unsafe.Slice((*byte)(unsafe.Pointer(data)), int(n))))
}

//export kcpgo_recv
func kcpgo_recv(h C.int, data *C.char, n C.int) C.int {
	return C.int(engines[h].Recv(unsafe.Slice((*byte)(unsafe.Pointer(data)), int(n))))
}

//export kcpgo_update
func kcpgo_update(h C.int) { engines[h].Update() }

//export kcpgo_wait_snd
func kcpgo_wait_snd(h C.int) C.int { return C.int(engines[h].WaitSnd()) }

//export kcpgo_retrans
func kcpgo_retrans() C.uint64_t { return C.uint64_t(atomic.LoadUint64(&kcp.DefaultSnmp.RetransSegs)) }
