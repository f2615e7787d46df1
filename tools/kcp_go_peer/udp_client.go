// The control-datagram shim: with "udp-client" as its first argument the peer is a KCP
// client over a real UDP socket. It opens a session with 13-byte control datagrams that it
// writes and reads itself (written from their table, sharing no code with ours), sends a seeded byte stream through the Go port of KCP, expects
// every byte back (the server echoes), then closes the session and prints "OK <bytes>".
//
// Usage: kcp_go_peer udp-client HOST PORT SESSION BYTES
// Exit status: 0 done, 2 usage, 3 never accepted, 4 time-out, 5 wrong bytes.
package main

import (
	"encoding/binary"
	"fmt"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

// Control datagram types; the size, magic and writer (ctl) are udpserver.go's.
const (
	ctlConn   = 1
	ctlAccept = 2
	ctlAlive  = 3
	ctlClose  = 4
)

// The byte at offset i of the stream with this seed.
func streamByte(seed uint32, i int) byte {
	x := uint32(i)*2654435761 + seed
	x ^= x >> 13
	return byte(x)
}

func udpClient(args []string) int {
	if len(args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: kcp_go_peer udp-client HOST PORT SESSION BYTES")
		return 2
	}
	port, err1 := strconv.Atoi(args[1])
	session64, err2 := strconv.ParseUint(args[2], 10, 32)
	total, err3 := strconv.Atoi(args[3])
	if err1 != nil || err2 != nil || err3 != nil {
		fmt.Fprintln(os.Stderr, "kcp_go_peer: bad argument")
		return 2
	}
	session := uint32(session64)
	conn, err := net.DialUDP("udp4", nil, &net.UDPAddr{IP: net.ParseIP(args[0]), Port: port})
	if err != nil {
		fmt.Fprintln(os.Stderr, "kcp_go_peer:", err)
		return 2
	}
	defer conn.Close()

	// Connect: two copies, then one a second until accepted with our own session id.
	c := ctl(ctlConn, session, 0)
	conn.Write(c)
	conn.Write(c)
	buf := make([]byte, 65536)
	accepted := false
	for try := 0; try < 31 && !accepted; try++ {
		if try > 0 {
			conn.Write(ctl(ctlConn, session, 0))
		}
		deadline := time.Now().Add(time.Second)
		for !accepted {
			conn.SetReadDeadline(deadline)
			n, err := conn.Read(buf)
			if err != nil {
				break
			}
			if n == ctlSize && binary.LittleEndian.Uint16(buf[1:]) == ctlMagic && buf[0] == ctlAccept &&
				binary.LittleEndian.Uint32(buf[5:]) == session {
				accepted = true
			}
		}
	}
	if !accepted {
		return 3
	}
	conn.SetReadDeadline(time.Time{})

	var mu sync.Mutex
	k := kcp.NewKCP(session, func(b []byte, size int) { conn.Write(b[:size]) })
	k.SetMtu(1340)
	k.WndSize(256, 512)
	k.NoDelay(0, 10, 0, 0)

	closed := make(chan struct{})
	go func() {
		b := make([]byte, 65536)
		for {
			n, err := conn.Read(b)
			if err != nil {
				return
			}
			if n == ctlSize {
				if binary.LittleEndian.Uint16(b[1:]) == ctlMagic && b[0] == ctlClose &&
					binary.LittleEndian.Uint32(b[5:]) == session {
					close(closed)
					return
				}
				continue
			}
			mu.Lock()
			k.Input(b[:n], true, false)
			mu.Unlock()
		}
	}()

	const seed = 0x5EED
	sent, got := 0, 0
	msg := make([]byte, 1<<20)
	start := time.Now()
	lastAlive := start
	tick := time.NewTicker(5 * time.Millisecond)
	defer tick.Stop()
	for got < total {
		if time.Since(start) > 60*time.Second {
			return 4
		}
		select {
		case <-closed:
			fmt.Fprintln(os.Stderr, "kcp_go_peer: closed by the server after", got, "bytes")
			return 4
		case <-tick.C:
		}
		if time.Since(lastAlive) > 3*time.Second {
			a := ctl(ctlAlive, session, 0)
			conn.Write(a)
			conn.Write(a)
			lastAlive = time.Now()
		}
		mu.Lock()
		for sent < total && k.WaitSnd() < 256 {
			n := total - sent
			if n > 4096 {
				n = 4096
			}
			chunk := make([]byte, n)
			for i := range chunk {
				chunk[i] = streamByte(seed, sent+i)
			}
			k.Send(chunk)
			sent += n
		}
		for {
			n := k.Recv(msg)
			if n < 0 {
				break
			}
			for i := 0; i < n; i++ {
				if msg[i] != streamByte(seed, got+i) {
					mu.Unlock()
					fmt.Fprintln(os.Stderr, "kcp_go_peer: wrong byte at", got+i)
					return 5
				}
			}
			got += n
		}
		k.Update()
		mu.Unlock()
	}
	cl := ctl(ctlClose, session, 0)
	conn.Write(cl)
	conn.Write(cl)
	fmt.Println("OK", got)
	return 0
}
