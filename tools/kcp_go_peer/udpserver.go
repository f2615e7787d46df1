package main

// The udp-server mode: the Go port of KCP as a server on a real UDP socket, with a small
// shim for the 13-byte control datagrams written from their table (type u8, magic u16
// 7066, nonce u16, session u32, extra u32, little-endian), so that a KCP client can be
// tested against an engine it shares no code with.
//
// Usage: kcp_go_peer udp-server [PORT [ADDR]]
//
// Listens on ADDR:PORT (ADDR absent: 127.0.0.1; PORT 0 or absent: any free port) and
// prints "PORT n" on standard output. Replies leave from whatever address the system picks
// for the destination, as a server bound to every address does. A connect makes (or finds) the session of the sender's address and is answered
// with accepted, a keep-alive with a keep-alive (at most once per 2000 ms), a close that
// names the session with a close, after which the session is gone. Every reply goes out
// twice with one nonce; the second copy of anything received is dropped by a filter of the
// last three nonces (0 never). Other datagrams of 24 bytes or more go to the session's
// KCP (conv = session id, mtu 1360, windows 256 and 512, interval 5 ms), and every message
// it delivers is sent back. Each session is updated after its input and then when its own
// interval comes round while it has data in flight (a session with nothing in flight
// sleeps until input, or a second), as the mixed server's workers step theirs, not all of
// them on one millisecond ticker. End of input ends the program.

import (
	"container/heap"
	"crypto/rand"
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

const (
	ctlSize  = 13
	ctlMagic = 7066
)

type session struct {
	id        uint32
	addr      *net.UDPAddr
	k         *kcp.KCP
	nonces    [3]uint16
	lastAlive time.Time
	due       time.Time // the next update
	gone      bool
}

// Sessions by their next update; an entry whose time is no longer its session's is stale.
type dueEntry struct {
	at time.Time
	s  *session
}
type dueHeap []dueEntry

func (h dueHeap) Len() int            { return len(h) }
func (h dueHeap) Less(i, j int) bool  { return h[i].at.Before(h[j].at) }
func (h dueHeap) Swap(i, j int)       { h[i], h[j] = h[j], h[i] }
func (h *dueHeap) Push(x interface{}) { *h = append(*h, x.(dueEntry)) }
func (h *dueHeap) Pop() interface{} {
	old := *h
	e := old[len(old)-1]
	*h = old[:len(old)-1]
	return e
}

func (s *session) seen(nonce uint16) bool {
	if nonce != 0 {
		for _, n := range s.nonces {
			if n == nonce {
				return true
			}
		}
	}
	for _, n := range s.nonces {
		if n == nonce {
			return false // already first among the three: nothing moves
		}
	}
	s.nonces[2], s.nonces[1], s.nonces[0] = s.nonces[1], s.nonces[0], nonce
	return false
}

func nonce() uint16 {
	var b [2]byte
	for {
		rand.Read(b[:])
		if n := binary.LittleEndian.Uint16(b[:]); n != 0 {
			return n
		}
	}
}

func ctl(typ byte, sess uint32, extra uint32) []byte {
	b := make([]byte, ctlSize)
	b[0] = typ
	binary.LittleEndian.PutUint16(b[1:], ctlMagic)
	binary.LittleEndian.PutUint16(b[3:], nonce())
	binary.LittleEndian.PutUint32(b[5:], sess)
	binary.LittleEndian.PutUint32(b[9:], extra)
	return b
}

type datagram struct {
	b    []byte
	addr *net.UDPAddr
}

func udpServer(args []string) {
	port := 0
	if len(args) > 0 {
		port, _ = strconv.Atoi(args[0])
	}
	ip := net.IPv4(127, 0, 0, 1)
	if len(args) > 1 {
		ip = net.ParseIP(args[1])
	}
	conn, err := net.ListenUDP("udp4", &net.UDPAddr{IP: ip, Port: port})
	if err != nil {
		fmt.Fprintln(os.Stderr, "kcp_go_peer:", err)
		os.Exit(1)
	}
	conn.SetReadBuffer(4 << 20)
	conn.SetWriteBuffer(4 << 20)
	fmt.Printf("PORT %d\n", conn.LocalAddr().(*net.UDPAddr).Port)

	done := make(chan struct{})
	go func() {
		io.Copy(io.Discard, os.Stdin)
		close(done)
	}()
	in := make(chan datagram, 4096)
	go func() {
		for {
			b := make([]byte, 65536)
			n, addr, err := conn.ReadFromUDP(b)
			if err != nil {
				close(in)
				return
			}
			in <- datagram{b[:n], addr}
		}
	}()

	sessions := map[string]*session{}
	dues := &dueHeap{}
	// The port's own millisecond clock, read through an engine that is never updated (its
	// Check gives the clock then), so that a session's Check can be turned into a wait.
	clock := kcp.NewKCP(0, func([]byte, int) {})
	// After input (acknowledgements to send) and while data is in flight a session comes
	// round when its Check says, as ours do at the engine's next update; after an update
	// that left nothing in flight it sleeps until input (or a second passes). An earlier
	// planned update is kept.
	schedule := func(s *session, input bool) {
		wait := time.Second
		if input || s.k.WaitSnd() > 0 {
			wait = time.Duration(int32(s.k.Check()-clock.Check())) * time.Millisecond
			if wait < 0 {
				wait = 0
			}
		}
		at := time.Now().Add(wait)
		if !s.due.IsZero() && !s.due.After(at) {
			return
		}
		s.due = at
		heap.Push(dues, dueEntry{s.due, s})
	}
	send2 := func(b []byte, addr *net.UDPAddr) {
		conn.WriteToUDP(b, addr)
		conn.WriteToUDP(b, addr)
	}
	buf := make([]byte, 1<<20)
	handle := func(d datagram) {
		key := d.addr.String()
		s := sessions[key]
		if len(d.b) == ctlSize {
			if binary.LittleEndian.Uint16(d.b[1:]) != ctlMagic {
				return
			}
			typ, n := d.b[0], binary.LittleEndian.Uint16(d.b[3:])
			id := binary.LittleEndian.Uint32(d.b[5:])
			switch typ {
			case 1:
				if s == nil {
					s = &session{id: id, addr: d.addr}
					addr := d.addr
					s.k = kcp.NewKCP(id, func(b []byte, size int) { conn.WriteToUDP(b[:size], addr) })
					s.k.SetMtu(1360)
					s.k.WndSize(256, 512)
					s.k.NoDelay(0, 5, 0, 0)
					sessions[key] = s
					schedule(s, true)
				}
				if s.seen(n) {
					return
				}
				send2(ctl(2, s.id, 0), d.addr)
			case 3:
				if s == nil || s.seen(n) {
					return
				}
				if time.Since(s.lastAlive) > 2000*time.Millisecond {
					s.lastAlive = time.Now()
					send2(ctl(3, s.id, 0), d.addr)
				}
			case 4:
				if s == nil || id != s.id || s.seen(n) {
					return
				}
				send2(ctl(4, s.id, 0), d.addr)
				s.gone = true
				delete(sessions, key)
			}
			return
		}
		if s == nil || len(d.b) < 24 {
			return
		}
		s.k.Input(d.b, true, false)
		for {
			n := s.k.Recv(buf)
			if n < 0 {
				break
			}
			s.k.Send(append([]byte(nil), buf[:n]...))
		}
		s.k.Update()
		schedule(s, true)
	}

	timer := time.NewTimer(time.Hour)
	defer timer.Stop()
	for {
		now := time.Now()
		for dues.Len() > 0 && !(*dues)[0].at.After(now) {
			e := heap.Pop(dues).(dueEntry)
			if e.s.gone || !e.at.Equal(e.s.due) {
				continue
			}
			e.s.k.Update()
			e.s.due = time.Time{}
			schedule(e.s, false)
		}
		wait := time.Hour
		if dues.Len() > 0 {
			wait = time.Until((*dues)[0].at)
		}
		if !timer.Stop() {
			select {
			case <-timer.C:
			default:
			}
		}
		timer.Reset(wait)
		select {
		case <-done:
			return
		case d, ok := <-in:
			if !ok {
				return
			}
			handle(d)
		case <-timer.C:
		}
	}
}
