// Sign-out as the main window triggers it (the "more" menu, a sign-in elsewhere). The sign-in
// flows provide it; until they have, the main window says that it cannot sign out yet.
import { messageBar } from '@/services/messageBar'

type SignOut = () => Promise<void>
let provided: SignOut | null = null

export function provideSignOut(fn: SignOut): void {
  provided = fn
}

export async function signOut(): Promise<void> {
  if (!provided) {
    messageBar().warning('退出登录暂不可用')
    return
  }
  await provided()
}
