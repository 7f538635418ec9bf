// The server requests of friends, groups, announcements, profiles and accounts.
import { imRequest, type ImRequestOptions } from '@/services/imRequest'
import { ImUrlEnum } from '@/services/imUrl'
import type { RequestNotice } from './rules'

export interface FoundUser {
  uid: string
  account: string
  name: string
  avatar?: string
  isFriend?: boolean
  isSelf?: boolean
}

export interface FoundGroup {
  roomId: string
  name: string
  avatar?: string
  account: string
  memberNum?: number
  isMember?: boolean
}

export interface Announcement {
  id: string
  roomId: string
  uid: string
  content: string
  top: boolean
  createTime: number
  updateTime: number
  userName?: string
  userAvatar?: string
}

export interface AnnouncementPage {
  records: Announcement[]
  total: number
  current: number
  size: number
  canPublish?: boolean
}

type Options = ImRequestOptions

export const socialApi = {
  searchFriend: (key: string) => imRequest<FoundUser[]>({ url: ImUrlEnum.SEARCH_FRIEND, params: { key } }),
  searchGroup: (account: string) => imRequest<FoundGroup[]>({ url: ImUrlEnum.SEARCH_GROUP, params: { account } }),
  sendAddFriendRequest: (targetUid: string, msg: string) =>
    imRequest<boolean>({ url: ImUrlEnum.SEND_ADD_FRIEND_REQUEST, body: { targetUid, msg } }),
  applyGroup: (roomId: string, msg: string) => imRequest<boolean>({ url: ImUrlEnum.APPLY_GROUP, body: { roomId, msg } }),
  requestNoticePage: (applyType: 1 | 2, pageNo = 1, pageSize = 50, click = false) =>
    imRequest<{ list: RequestNotice[]; total: number }>(
      { url: ImUrlEnum.REQUEST_NOTICE_PAGE, params: { applyType, pageNo, pageSize, click } },
      { showError: false },
    ),
  handleInvite: (applyId: string, state: 1 | 2) => imRequest<boolean>({ url: ImUrlEnum.HANDLE_INVITE, body: { applyId, state } }),
  deleteFriend: (targetUid: string) => imRequest<boolean>({ url: ImUrlEnum.DELETE_FRIEND, body: { targetUid } }),
  modifyFriendRemark: (targetUid: string, remark: string) =>
    imRequest<boolean>({ url: ImUrlEnum.MODIFY_FRIEND_REMARK, body: { targetUid, remark } }),
  blockUser: (targetUid: string, block: boolean) => imRequest<boolean>({ url: ImUrlEnum.BLOCK_USER, body: { targetUid, block } }),

  createGroup: (uidList: string[], name?: string) =>
    imRequest<{ id: string; roomId: string }>({ url: ImUrlEnum.CREATE_GROUP, body: { uidList, name: name ?? '' } }),
  inviteGroupMember: (roomId: string, uidList: string[]) =>
    imRequest<boolean>({ url: ImUrlEnum.INVITE_GROUP_MEMBER, body: { roomId, uidList } }),
  removeGroupMember: (roomId: string, uidList: string[]) =>
    imRequest<boolean>({ url: ImUrlEnum.REMOVE_GROUP_MEMBER, body: { roomId, uidList } }),
  exitGroup: (roomId: string) => imRequest<boolean>({ url: ImUrlEnum.EXIT_GROUP, body: { roomId } }),
  addAdmin: (roomId: string, uidList: string[]) => imRequest<boolean>({ url: ImUrlEnum.ADD_ADMIN, body: { roomId, uidList } }),
  revokeAdmin: (roomId: string, uidList: string[]) => imRequest<boolean>({ url: ImUrlEnum.REVOKE_ADMIN, body: { roomId, uidList } }),
  updateRoomInfo: (id: string, info: { name?: string; avatar?: string; description?: string }) =>
    imRequest<boolean>({ url: ImUrlEnum.UPDATE_ROOM_INFO, body: { id, ...info } }),
  updateMyRoomInfo: (id: string, myName: string, remark: string) =>
    imRequest<boolean>({ url: ImUrlEnum.UPDATE_MY_ROOM_INFO, body: { id, myName, remark } }),

  announcements: (roomId: string, current = 1, size = 10) =>
    imRequest<AnnouncementPage>({ url: ImUrlEnum.GET_ANNOUNCEMENT_LIST, params: { roomId, current, size } }),
  pushAnnouncement: (roomId: string, content: string, top: boolean) =>
    imRequest<Announcement>({ url: ImUrlEnum.PUSH_ANNOUNCEMENT, body: { roomId, content, top } }),
  editAnnouncement: (a: { id: string; roomId: string; content: string; top: boolean }) =>
    imRequest<Announcement>({ url: ImUrlEnum.EDIT_ANNOUNCEMENT, body: a }),
  deleteAnnouncement: (roomId: string, id: string) => imRequest<boolean>({ url: ImUrlEnum.DELETE_ANNOUNCEMENT, body: { roomId, id } }),

  modifyUserInfo: (info: { name?: string; sex?: number; resume?: string }) =>
    imRequest<boolean>({ url: ImUrlEnum.MODIFY_USER_INFO, body: info }),
  uploadAvatar: (avatar: string) => imRequest<boolean>({ url: ImUrlEnum.UPLOAD_AVATAR, body: { avatar } }),
  changeUserState: (userStateId: string, options?: Options) =>
    imRequest<boolean>({ url: ImUrlEnum.CHANGE_USER_STATE, body: { userStateId } }, options),
  getBadgeList: () =>
    imRequest<{ id: string; name: string; img: string; describe: string; obtain: boolean; wearing: boolean }[]>({
      url: ImUrlEnum.GET_BADGE_LIST,
    }),
  setUserBadge: (badgeId: string) => imRequest<boolean>({ url: ImUrlEnum.SET_USER_BADGE, body: { badgeId } }),

  getCaptcha: () => imRequest<{ key: string; img: string }>({ url: ImUrlEnum.GET_CAPTCHA }),
  sendCaptcha: (body: { email: string; operationType: 'register' | 'forget'; key: string; code: string }) =>
    imRequest<boolean>({ url: ImUrlEnum.SEND_CAPTCHA, body }),
  register: (body: { email: string; name: string; password: string; confirmPassword: string; code: string }) =>
    imRequest<{ uid: string; account: string; email: string }>({ url: ImUrlEnum.REGISTER, body }),
  forgetPassword: (body: { email: string; password: string; confirmPassword: string; code: string }) =>
    imRequest<boolean>({ url: ImUrlEnum.FORGET_PASSWORD, body }),
}
