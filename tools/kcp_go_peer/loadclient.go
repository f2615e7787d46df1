package main

// The load-client mode: many clients of an echo server in a process of their own, so that a
// benchmark can measure the server's processor time and memory without the clients' share.
//
// Usage: kcp_go_peer load-client kcp|tcp PORT SESSIONS PERIOD_MS
//
// Opens SESSIONS sessions to 127.0.0.1:PORT (at most 64 connecting at once): KCP sessions
// through the control datagrams of udpserver.go (conv = session id, mtu 1340, windows 256
// and 512, interval 10 ms), or TCP connections. Each session sends one 64-byte message and
// waits for its echo; once every session has its echo the program prints "READY us" (time
// since start). Then each session sends a 64-byte message every PERIOD_MS (0: none, the
// session idles; a KCP session sends keep-alive pairs after 3 s of quiet so the server
// keeps it). A line "STATS" on standard input prints "ECHOED n", the bytes echoed back
// since READY. End of input closes every session (KCP: a close pair) and ends the program.
// Exit status: 0 done, 2 usage, 3 a session could not connect within 30 s.

import (
	"bufio"
	"crypto/rand"
	"encoding/binary"
	"fmt"
	"math/big"
	"net"
	"os"
	"strconv"
	"sync"
	"sync/atomic"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

const loadMsgSize = 64

type loadSession interface {
	// Connects and exchanges the first message; false when it failed.
	open(server *net.UDPAddr) bool
	// Runs until close; adds echoed bytes to the counter once ready.
	run(period time.Duration, echoed *int64, stop <-chan struct{})
	close()
}

// ---- KCP ----

type loadKcp struct {
	conn    *net.UDPConn
	id      uint32
	k       *kcp.KCP
	filter  session // only its nonce filter is used
	msg     []byte
	buf     []byte
	lastCtl time.Time
}

func (s *loadKcp) sendCtl(typ byte) {
	b := ctl(typ, s.id, 0)
	s.conn.Write(b)
	s.conn.Write(b)
	s.lastCtl = time.Now()
}

// Reads one datagram until the deadline; the bytes KCP delivered (-1 on a time-out, -2 on
// a closed socket).
func (s *loadKcp) readOnce(deadline time.Time) int {
	s.conn.SetReadDeadline(deadline)
	n, err := s.conn.Read(s.buf)
	if err != nil {
		if ne, ok := err.(net.Error); ok && ne.Timeout() {
			return -1
		}
		return -2
	}
	if n == ctlSize {
		if binary.LittleEndian.Uint16(s.buf[1:]) == ctlMagic {
			s.filter.seen(binary.LittleEndian.Uint16(s.buf[3:]))
		}
		return 0
	}
	if n < 24 || s.k == nil {
		return 0
	}
	s.k.Input(s.buf[:n], true, true)
	got := 0
	for {
		m := s.k.Recv(s.buf)
		if m < 0 {
			break
		}
		got += m
	}
	return got
}

func (s *loadKcp) open(server *net.UDPAddr) bool {
	conn, err := net.DialUDP("udp4", nil, server)
	if err != nil {
		return false
	}
	s.conn = conn
	s.buf = make([]byte, 65536)
	s.msg = make([]byte, loadMsgSize)
	rand.Read(s.msg)
	r, _ := rand.Int(rand.Reader, big.NewInt(900000000))
	s.id = uint32(r.Int64()) + 100000000
	give := time.Now().Add(30 * time.Second)
	for accepted := false; !accepted; {
		if time.Now().After(give) {
			return false
		}
		s.sendCtl(1)
		deadline := time.Now().Add(time.Second)
		for !accepted {
			s.conn.SetReadDeadline(deadline)
			n, err := s.conn.Read(s.buf)
			if err != nil {
				break
			}
			accepted = n == ctlSize && binary.LittleEndian.Uint16(s.buf[1:]) == ctlMagic && s.buf[0] == 2 &&
				binary.LittleEndian.Uint32(s.buf[5:]) == s.id
		}
	}
	s.k = kcp.NewKCP(s.id, func(b []byte, size int) { s.conn.Write(b[:size]) })
	s.k.SetMtu(1340)
	s.k.WndSize(256, 512)
	s.k.NoDelay(0, 10, 0, 0)
	s.k.Send(s.msg)
	s.k.Update()
	for got := 0; got < loadMsgSize; {
		if time.Now().After(give) {
			return false
		}
		n := s.readOnce(time.Now().Add(10 * time.Millisecond))
		if n == -2 {
			return false
		}
		if n > 0 {
			got += n
		}
		s.k.Update()
	}
	return true
}

func (s *loadKcp) run(period time.Duration, echoed *int64, stop <-chan struct{}) {
	p := newPacer(period)
	for !stopped(stop) {
		now := time.Now()
		if p.due(now) {
			s.k.Send(s.msg)
			s.k.Update()
		}
		if period == 0 && now.Sub(s.lastCtl) > 3*time.Second {
			s.sendCtl(3)
		}
		// Wakes for the engine only while something is in flight; otherwise for the next
		// message, the next keep-alive or the stop check.
		deadline := p.deadline(now)
		if s.k.WaitSnd() > 0 {
			if d := now.Add(10 * time.Millisecond); d.Before(deadline) {
				deadline = d
			}
		}
		n := s.readOnce(deadline)
		if n == -2 {
			return
		}
		if n > 0 {
			atomic.AddInt64(echoed, int64(n))
		}
		s.k.Update()
	}
}

func (s *loadKcp) close() {
	if s.conn == nil {
		return
	}
	b := ctl(4, s.id, 0)
	s.conn.Write(b)
	s.conn.Write(b)
	s.conn.Close()
}

// ---- TCP ----

type loadTcp struct {
	conn *net.TCPConn
	msg  []byte
	buf  []byte
}

func (s *loadTcp) open(server *net.UDPAddr) bool {
	give := time.Now().Add(30 * time.Second)
	for {
		c, err := net.DialTimeout("tcp4", server.String(), 5*time.Second)
		if err == nil {
			s.conn = c.(*net.TCPConn)
			break
		}
		if time.Now().After(give) {
			return false
		}
		time.Sleep(10 * time.Millisecond)
	}
	s.msg = make([]byte, loadMsgSize)
	rand.Read(s.msg)
	s.buf = make([]byte, 65536)
	if _, err := s.conn.Write(s.msg); err != nil {
		return false
	}
	s.conn.SetReadDeadline(give)
	for got := 0; got < loadMsgSize; {
		n, err := s.conn.Read(s.buf)
		if err != nil {
			return false
		}
		got += n
	}
	return true
}

func (s *loadTcp) run(period time.Duration, echoed *int64, stop <-chan struct{}) {
	p := newPacer(period)
	for !stopped(stop) {
		now := time.Now()
		if p.due(now) {
			if _, err := s.conn.Write(s.msg); err != nil {
				return
			}
		}
		s.conn.SetReadDeadline(p.deadline(now))
		n, err := s.conn.Read(s.buf)
		if err != nil {
			if ne, ok := err.(net.Error); ok && ne.Timeout() {
				continue
			}
			return
		}
		atomic.AddInt64(echoed, int64(n))
	}
}

func (s *loadTcp) close() {
	if s.conn != nil {
		s.conn.Close()
	}
}

// A random share of the period, so the sessions' messages spread over it.
func randomShare(period time.Duration) time.Duration {
	if period <= 0 {
		return 0
	}
	r, _ := rand.Int(rand.Reader, big.NewInt(int64(period)))
	return time.Duration(r.Int64())
}

// The message schedule of one session: a message every period (none for 0), the first
// after a random share of it.
type pacer struct {
	period time.Duration
	next   time.Time
}

func newPacer(period time.Duration) pacer {
	return pacer{period: period, next: time.Now().Add(randomShare(period))}
}

// Whether a message is due at now; when it is, the schedule moves on by a period (from
// now, should the session have fallen a whole period behind).
func (p *pacer) due(now time.Time) bool {
	if p.period <= 0 || now.Before(p.next) {
		return false
	}
	p.next = p.next.Add(p.period)
	if p.next.Before(now) {
		p.next = now.Add(p.period)
	}
	return true
}

// How long a session may wait for input: until the next message, a second at the most
// (the stop check).
func (p *pacer) deadline(now time.Time) time.Time {
	d := now.Add(time.Second)
	if p.period > 0 && p.next.Before(d) {
		d = p.next
	}
	return d
}

// Whether stop has been closed.
func stopped(stop <-chan struct{}) bool {
	select {
	case <-stop:
		return true
	default:
		return false
	}
}

func loadClient(args []string) int {
	if len(args) != 4 || (args[0] != "kcp" && args[0] != "tcp") {
		fmt.Fprintln(os.Stderr, "usage: kcp_go_peer load-client kcp|tcp PORT SESSIONS PERIOD_MS")
		return 2
	}
	port, err1 := strconv.Atoi(args[1])
	count, err2 := strconv.Atoi(args[2])
	periodMs, err3 := strconv.Atoi(args[3])
	if err1 != nil || err2 != nil || err3 != nil || count < 1 || periodMs < 0 {
		fmt.Fprintln(os.Stderr, "kcp_go_peer: bad argument")
		return 2
	}
	server := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: port}
	began := time.Now()
	sessions := make([]loadSession, count)
	ok := make([]bool, count)
	slots := make(chan struct{}, 64)
	var wg sync.WaitGroup
	for i := range sessions {
		if args[0] == "kcp" {
			sessions[i] = &loadKcp{}
		} else {
			sessions[i] = &loadTcp{}
		}
		wg.Add(1)
		slots <- struct{}{}
		go func(i int) {
			defer wg.Done()
			ok[i] = sessions[i].open(server)
			<-slots
		}(i)
	}
	wg.Wait()
	status := 0
	for _, good := range ok {
		if !good {
			status = 3
		}
	}
	if status != 0 {
		for _, s := range sessions {
			s.close()
		}
		return status
	}
	fmt.Printf("READY %d\n", time.Since(began).Microseconds())

	var echoed int64
	stop := make(chan struct{})
	var running sync.WaitGroup
	for _, s := range sessions {
		running.Add(1)
		go func(s loadSession) {
			defer running.Done()
			s.run(time.Duration(periodMs)*time.Millisecond, &echoed, stop)
		}(s)
	}
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		if in.Text() == "STATS" {
			fmt.Printf("ECHOED %d\n", atomic.LoadInt64(&echoed))
		}
	}
	close(stop)
	for _, s := range sessions {
		s.close()
	}
	running.Wait()
	return 0
}
