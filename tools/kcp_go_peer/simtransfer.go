// The bulk transfer of the KCP engine benchmark, written in Go around the Go port alone, so
// the port's figures carry no cost of crossing from C: a client engine sends BYTES in 8 KiB
// messages to a server engine through a simulated path of 1 ms each way that drops LOSS %
// of the datagrams both ways; both engines are updated every millisecond, as the C++
// harness does with ours.
//
// Usage: kcp_go_peer sim-transfer LOSS_PCT KIB SEED [ACK_NODELAY]
// ACK_NODELAY 1 acknowledges every input at once (the port's ackNoDelay), 0 (the default,
// as its sessions start) leaves the acknowledgements to the next update.
// Prints one line: wall_s=… work_cpu_s=… process_cpu_s=… retrans=… early_retrans=…, the
// last the share of retrans that the port sent early: a segment that a later one's
// acknowledgement skipped, resent by the next flush that had no new segment to send,
// instead of at its time-out.
package main

import (
	"container/heap"
	"fmt"
	"math/rand"
	"os"
	"runtime"
	"strconv"
	"syscall"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

type simItem struct {
	due   uint32
	order uint64
	bytes []byte
}

type simQueue []simItem

func (q simQueue) Len() int { return len(q) }
func (q simQueue) Less(i, j int) bool {
	d := int32(q[i].due - q[j].due)
	if d != 0 {
		return d < 0
	}
	return q[i].order < q[j].order
}
func (q simQueue) Swap(i, j int)       { q[i], q[j] = q[j], q[i] }
func (q *simQueue) Push(x interface{}) { *q = append(*q, x.(simItem)) }
func (q *simQueue) Pop() interface{} {
	old := *q
	it := old[len(old)-1]
	*q = old[:len(old)-1]
	return it
}

// One direction of the path: seeded loss and a fixed delay.
type simLink struct {
	loss  float64
	delay uint32
	rng   *rand.Rand
	q     simQueue
	order uint64
}

func (l *simLink) send(b []byte, now uint32) {
	if l.loss > 0 && l.rng.Float64() < l.loss {
		return
	}
	c := make([]byte, len(b))
	copy(c, b)
	heap.Push(&l.q, simItem{now + l.delay, l.order, c})
	l.order++
}

func (l *simLink) deliver(now uint32, f func([]byte)) {
	for len(l.q) > 0 && int32(now-l.q[0].due) >= 0 {
		f(heap.Pop(&l.q).(simItem).bytes)
	}
}

func cpuSeconds(who int) float64 {
	var u syscall.Rusage
	if syscall.Getrusage(who, &u) != nil {
		return 0
	}
	return float64(u.Utime.Sec+u.Stime.Sec) + float64(u.Utime.Usec+u.Stime.Usec)/1e6
}

const rusageThread = 1 // RUSAGE_THREAD

func simTransfer(args []string) int {
	if len(args) != 3 && len(args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: kcp_go_peer sim-transfer LOSS_PCT KIB SEED [ACK_NODELAY]")
		return 2
	}
	ackNoDelay := len(args) == 4 && args[3] == "1"
	lossPct, e1 := strconv.Atoi(args[0])
	kib, e2 := strconv.Atoi(args[1])
	seed, e3 := strconv.ParseInt(args[2], 10, 64)
	if e1 != nil || e2 != nil || e3 != nil {
		fmt.Fprintln(os.Stderr, "kcp_go_peer: bad argument")
		return 2
	}
	runtime.LockOSThread() // the thread's processor time is the harness's work
	loss := float64(lossPct) / 100
	start := time.Now()
	nowMs := func() uint32 { return uint32(time.Since(start) / time.Millisecond) }
	fwd := &simLink{loss: loss, delay: 1, rng: rand.New(rand.NewSource(seed))}
	back := &simLink{loss: loss, delay: 1, rng: rand.New(rand.NewSource(seed + 1))}
	var now uint32
	client := kcp.NewKCP(0x3F00AA, func(b []byte, n int) { fwd.send(b[:n], now) })
	server := kcp.NewKCP(0x3F00AA, func(b []byte, n int) { back.send(b[:n], now) })
	for i, k := range []*kcp.KCP{client, server} {
		k.SetMtu([]int{1340, 1360}[i])
		k.WndSize(256, 512)
		k.NoDelay(0, 10, 0, 0)
	}
	bytes := kib << 10
	msg := make([]byte, 8192)
	buf := make([]byte, 1<<20)
	queued, received := 0, 0
	snmp0 := kcp.DefaultSnmp.Copy()
	p0 := cpuSeconds(syscall.RUSAGE_SELF)
	work := 0.0
	t0 := time.Now()
	for received < bytes {
		w0 := cpuSeconds(rusageThread)
		now = nowMs()
		for queued < bytes && client.WaitSnd() < 512 {
			client.Send(msg)
			queued += len(msg)
		}
		client.Update()
		server.Update()
		fwd.deliver(now, func(b []byte) { server.Input(b, true, ackNoDelay) })
		back.deliver(now, func(b []byte) { client.Input(b, true, ackNoDelay) })
		for {
			n := server.Recv(buf)
			if n <= 0 {
				break
			}
			received += n
		}
		work += cpuSeconds(rusageThread) - w0
		if received < bytes {
			// To the start of the next millisecond, as the C++ harness sleeps.
			next := start.Add(time.Duration(nowMs()+1) * time.Millisecond)
			time.Sleep(time.Until(next))
		}
	}
	wall := time.Since(t0).Seconds()
	snmp := kcp.DefaultSnmp.Copy()
	fmt.Printf("wall_s=%f work_cpu_s=%f process_cpu_s=%f retrans=%d early_retrans=%d\n", wall, work,
		cpuSeconds(syscall.RUSAGE_SELF)-p0, snmp.RetransSegs-snmp0.RetransSegs,
		snmp.EarlyRetransSegs-snmp0.EarlyRetransSegs)
	return 0
}
