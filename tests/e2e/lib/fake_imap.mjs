// An IMAP server of the tests' own on loopback, plain text, that greets and tells its
// capabilities at once and then trickles the answer to every other command, one byte a
// second without end.
import net from 'node:net';

export async function startTricklingImap() {
  const sockets = new Set();
  // Connections made, still open, and open ones whose answer is trickling.
  const state = { connections: 0, open: 0, trickling: 0 };
  const server = net.createServer((socket) => {
    state.connections += 1;
    state.open += 1;
    sockets.add(socket);
    let timer = null;
    let input = '';
    const end = () => {
      if (!sockets.delete(socket)) return;
      state.open -= 1;
      if (timer) state.trickling -= 1;
      clearInterval(timer);
    };
    socket.on('close', end);
    socket.on('error', end);
    socket.write('* OK fake server ready\r\n');
    socket.on('data', (data) => {
      input += data.toString('latin1');
      for (let eol = input.indexOf('\r\n'); eol >= 0; eol = input.indexOf('\r\n')) {
        const line = input.slice(0, eol);
        input = input.slice(eol + 2);
        const [tag, command = ''] = line.split(' ');
        if (command.toUpperCase() === 'CAPABILITY') {
          socket.write(`* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n${tag} OK done\r\n`);
        } else if (!timer) {
          socket.write('*');
          state.trickling += 1;
          timer = setInterval(() => socket.write('x'), 1000);
        }
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    state,
    // While a command's answer trickles.
    trickling: () => state.trickling > 0,
    stop: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };
}
