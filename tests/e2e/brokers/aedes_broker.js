// An aedes broker for the black-box tests, with in-memory persistence, on 127.0.0.1.
//
//   node aedes_broker.js PORT RIGHTS_FILE
//
// RIGHTS_FILE is JSON {"user": {"password": "...", "read": [filters], "write": [filters]}},
// read again on every check so that the test can add devices while the broker runs. A user
// may subscribe to a filter that is one of its read filters (or lies under "#"), and publish
// to a topic that one of its write filters matches, like the tests' mosquitto ACLs.
// Standard output gets one line per event: "listening PORT", "subscribe CLIENT QOS TOPIC".
'use strict'

const fs = require('fs')
const net = require('net')
const aedes = require('aedes')()

const [port, rightsFile] = process.argv.slice(2)

function rights (username) {
  const all = JSON.parse(fs.readFileSync(rightsFile, 'utf8'))
  return Object.prototype.hasOwnProperty.call(all, username) ? all[username] : null
}

// Whether the topic name matches the filter (MQTT wildcards + and #).
function matches (filter, topic) {
  const f = filter.split('/')
  const t = topic.split('/')
  for (let i = 0; i < f.length; i++) {
    if (f[i] === '#') return true
    if (i >= t.length) return false
    if (f[i] !== '+' && f[i] !== t[i]) return false
  }
  return f.length === t.length
}

aedes.authenticate = (client, username, password, done) => {
  const user = rights(username || '')
  if (!user || !password || user.password !== password.toString()) {
    const err = new Error('not authorized')
    err.returnCode = 5
    return done(err, false)
  }
  client.rights_user = username
  done(null, true)
}

aedes.authorizePublish = (client, packet, done) => {
  const user = client ? rights(client.rights_user) : null
  if (user && user.write.some((f) => matches(f, packet.topic))) return done(null)
  done(new Error('publish not authorized'))
}

aedes.authorizeSubscribe = (client, sub, done) => {
  const user = rights(client.rights_user)
  if (user && user.read.some((f) => f === '#' || f === sub.topic)) return done(null, sub)
  done(null, null) // refused: SUBACK 0x80
}

aedes.on('subscribe', (subscriptions, client) => {
  for (const s of subscriptions) {
    if (s.qos <= 2) process.stdout.write(`subscribe ${client.id} ${s.qos} ${s.topic}\n`)
  }
})

const server = net.createServer(aedes.handle)
server.listen(Number(port), '127.0.0.1', () => {
  process.stdout.write(`listening ${port}\n`)
})

process.on('SIGTERM', () => {
  aedes.close(() => server.close(() => process.exit(0)))
})
