package main

// The udp-bench-client mode: sessions of the Go port of KCP as clients of a KCP server, with
// the same control-datagram shim as udp-server, for benchmarks (timings and processor time; udp_client.go checks bytes) against our client.
//
// Usage: kcp_go_peer udp-bench-client PORT SESSIONS BYTES IDLE_MS
//
// Opens SESSIONS sessions to 127.0.0.1:PORT, each on its own connected UDP socket: a
// connect twice, then once a second until accepted with the session's own id. Prints
// "CONNECTED us" once all are accepted. With BYTES > 0 the first session sends that many
// bytes and reads them back (the server echoes), then prints "ECHO us". With IDLE_MS > 0
// all sessions then stay connected (keep-alive pairs after 3 s of quiet, the engine
// updated every interval as the port asks) for IDLE_MS and the program prints
// "IDLE_CPU us", the processor time it used meanwhile. Then it ends; so does end of input.
// KCP: conv = session id, mtu 1340, windows 256 and 512, interval 3 ms.

import (
	"crypto/rand"
	"encoding/binary"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"strconv"
	"syscall"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

type benchSession struct {
	conn      *net.UDPConn
	id        uint32
	k         *kcp.KCP
	nonces    session // only its nonce filter is used
	connected bool
	lastTry   time.Time
	lastRecv  time.Time
	lastSend  time.Time
}

func (c *benchSession) sendCtl(typ byte, copies int) {
	b := ctl(typ, c.id, 0)
	for i := 0; i < copies; i++ {
		c.conn.Write(b)
	}
	c.lastSend = time.Now()
}

// One session's loop. job, when set, is the transfer of the first session.
func (c *benchSession) run(accepted chan<- struct{}, start <-chan struct{}, job *benchTransfer) {
	buf := make([]byte, 65536)
	c.sendCtl(1, 2)
	c.lastTry = time.Now()
	for {
		due := c.lastTry.Add(1001 * time.Millisecond)
		if c.connected {
			due = time.Now().Add(3 * time.Millisecond)
		}
		c.conn.SetReadDeadline(due)
		n, err := c.conn.Read(buf)
		now := time.Now()
		if err != nil {
			if ne, ok := err.(net.Error); !ok || !ne.Timeout() {
				return
			}
		} else if n == ctlSize && binary.LittleEndian.Uint16(buf[1:]) == ctlMagic {
			if !c.nonces.seen(binary.LittleEndian.Uint16(buf[3:])) {
				id := binary.LittleEndian.Uint32(buf[5:])
				switch buf[0] {
				case 2:
					if !c.connected && id == c.id {
						c.connected = true
						c.lastRecv, c.lastSend = now, now
						c.k = kcp.NewKCP(c.id, func(b []byte, size int) { c.conn.Write(b[:size]) })
						c.k.SetMtu(1340)
						c.k.WndSize(256, 512)
						c.k.NoDelay(0, 3, 0, 0)
						accepted <- struct{}{}
					}
				case 3:
					c.lastRecv, c.lastSend = now, now
				}
			}
		} else if n >= 24 && c.connected {
			c.k.Input(buf[:n], true, false)
			if job != nil {
				for {
					m := c.k.Recv(buf)
					if m < 0 {
						break
					}
					job.got += m
				}
			}
		}
		if !c.connected {
			if now.Sub(c.lastTry) > 1000*time.Millisecond {
				c.lastTry = now
				c.sendCtl(1, 1)
			}
			continue
		}
		c.k.Update()
		if job != nil {
			job.step(c.k, start)
		}
		if now.Sub(c.lastRecv) >= 2001*time.Millisecond && now.Sub(c.lastSend) >= 3001*time.Millisecond {
			c.sendCtl(3, 2)
		}
	}
}

type benchTransfer struct {
	size, sent, got int
	started         bool
	began           time.Time
	done            chan time.Duration
	chunk           []byte
}

func (t *benchTransfer) step(k *kcp.KCP, start <-chan struct{}) {
	if !t.started {
		select {
		case <-start:
			t.started = true
			t.began = time.Now()
		default:
			return
		}
	}
	for t.sent < t.size && k.WaitSnd() < 800 {
		n := len(t.chunk)
		if t.size-t.sent < n {
			n = t.size - t.sent
		}
		k.Send(t.chunk[:n])
		t.sent += n
	}
	k.Update()
	if t.got >= t.size && t.done != nil {
		t.done <- time.Since(t.began)
		t.done = nil
	}
}

func benchCPU() time.Duration {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return time.Duration(ru.Utime.Nano() + ru.Stime.Nano())
}

func benchClient(args []string) {
	if len(args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: kcp_go_peer udp-bench-client PORT SESSIONS BYTES IDLE_MS")
		os.Exit(2)
	}
	num := make([]int, 4)
	for i, a := range args {
		v, err := strconv.Atoi(a)
		if err != nil {
			fmt.Fprintln(os.Stderr, "kcp_go_peer: bad argument", a)
			os.Exit(2)
		}
		num[i] = v
	}
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	server := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: num[0]}
	began := time.Now()
	accepted := make(chan struct{}, num[1])
	start := make(chan struct{})
	var job *benchTransfer
	if num[2] > 0 {
		job = &benchTransfer{size: num[2], done: make(chan time.Duration, 1), chunk: make([]byte, 17312)}
		rand.Read(job.chunk)
	}
	for i := 0; i < num[1]; i++ {
		conn, err := net.DialUDP("udp4", nil, server)
		if err != nil {
			fmt.Fprintln(os.Stderr, "kcp_go_peer:", err)
			os.Exit(1)
		}
		conn.SetReadBuffer(4 << 20)
		conn.SetWriteBuffer(4 << 20)
		r, _ := rand.Int(rand.Reader, big.NewInt(900000000))
		c := &benchSession{conn: conn, id: uint32(r.Int64()) + 100000000 + 1000}
		var j *benchTransfer
		if i == 0 {
			j = job
		}
		go c.run(accepted, start, j)
	}
	for i := 0; i < num[1]; i++ {
		<-accepted
	}
	fmt.Printf("CONNECTED %d\n", time.Since(began).Microseconds())
	close(start)
	if job != nil {
		fmt.Printf("ECHO %d\n", (<-job.done).Microseconds())
	}
	if num[3] > 0 {
		c0 := benchCPU()
		time.Sleep(time.Duration(num[3]) * time.Millisecond)
		fmt.Printf("IDLE_CPU %d\n", (benchCPU() - c0).Microseconds())
	}
}
